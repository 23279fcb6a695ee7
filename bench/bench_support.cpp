/*
 * Supplies what the benchmarks share: process figures read from /proc, percentiles, result rows as
 * JSON lines, command-line options, and a bed that runs one agent against a local cloud and
 * gateway. The bed's constructor prepares the replies and the agent's configuration. A benchmark
 * then starts its containers, calls start_agent and wait_for_links, and takes samples by pid. Its
 * figures come from differences between samples and go out through emit. The destructor removes
 * the containers and the programs' files.
 */
#include "bench/bench_support.hpp"

#include "common/base64.hpp"
#include "common/process.hpp"
#include "support/test_ca.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace velmora::bench {
namespace {

// Reads to the end of the stream instead of asking for a size, because /proc files report a size
// of zero. A file that cannot be opened gives an empty string, which the callers treat as a
// missing process or field.
std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The value in kB of a "Name:   123 kB" line, in bytes.
std::uint64_t kb_field(const std::string& text, const std::string& name) {
    // The leading newline and trailing colon pin the match to a whole field name, so "Pss" does
    // not match inside "SwapPss:". A field on the very first line has no newline before it, hence
    // the rfind at position 0.
    const auto at = text.find("\n" + name + ":");
    const auto start = at == std::string::npos ? (text.rfind(name + ":", 0) == 0 ? 0 : std::string::npos) : at + 1;
    if (start == std::string::npos) return 0;
    // strtoull skips the padding and stops at " kB": "VmRSS:   123 kB" gives 123 * 1024 = 125952
    // bytes.
    return std::strtoull(text.c_str() + start + name.size() + 1, nullptr, 10) * 1024;
}

}  // namespace

// The CPU time is a running total since the process began, so a rate needs two samples: the
// difference in cpu_seconds over the difference in at. Throws once the process has gone.
ProcSample sample(pid_t pid) {
    ProcSample s;
    s.at = std::chrono::steady_clock::now();
    const std::string base = "/proc/" + std::to_string(pid);
    const std::string stat = slurp(base + "/stat");
    // Fields after the command name, which ends at the last ')': state is the
    // 3rd field, utime the 14th and stime the 15th.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) throw std::runtime_error("process " + std::to_string(pid) + " is gone");
    // Skipping ") " makes the state f[0], so field k of the stat line is f[k - 3]: utime (14) is
    // f[11] and cstime (17) is f[14], the last one needed. That is why at least 15 entries are
    // required.
    std::istringstream fields(stat.substr(close + 2));
    std::vector<std::string> f;
    for (std::string x; fields >> x;) f.push_back(x);
    if (f.size() < 15) throw std::runtime_error("cannot read " + base + "/stat");
    // The kernel counts CPU time in ticks. At 100 ticks a second, 250 ticks are 2.5 s and no
    // difference under 10 ms can be seen.
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    // Its own and that of the commands it ran and waited for (cutime, cstime).
    s.cpu_seconds = (std::stod(f[11]) + std::stod(f[12]) + std::stod(f[13]) + std::stod(f[14])) / ticks;
    const std::string status = slurp(base + "/status");
    s.rss_bytes = kb_field(status, "VmRSS");
    s.hwm_bytes = kb_field(status, "VmHWM");
    s.pss_bytes = kb_field(slurp(base + "/smaps_rollup"), "Pss");
    return s;
}

// Writing 5 to clear_refs sets the peak (VmHWM) back to the current resident size, so that
// hwm_bytes in a later sample covers only what happened since this call.
void reset_peak(pid_t pid) {
    std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
    out << "5";
}

// Nearest rank, without interpolation, on a sorted copy. For 20 values, p 50 gives rank 10 (index
// 9), and p 99 gives ceil(19.8) = 20 (index 19). The clamp raises rank 0, which p 0 produces, to
// 1; it needs a non-empty list, so the empty case returns first.
double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(values.size())));
    return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

void emit(const Row& row) {
    nlohmann::ordered_json j;
    j["bench"] = row.bench;
    j["figure"] = row.figure;
    j["value"] = row.value;
    j["reference"] = row.reference.empty() ? "—" : row.reference;
    j["ratio"] = row.ratio;
    j["goal"] = row.goal;
    // A row without a verdict prints null, which keeps it apart from a goal that was missed
    // (false).
    j["met"] = row.met ? nlohmann::json(*row.met) : nlohmann::json(nullptr);
    j["note"] = row.note;
    std::cout << j.dump() << std::endl;
}

// Parsing starts at index first, past the program and benchmark names. An argument after an option
// is its value unless it starts with "--", so "--rate 500 --x" stores rate=500 and x=1, and "-5"
// still counts as a value.
Options::Options(int argc, char** argv, int first) {
    for (int i = first; i < argc; ++i) {
        std::string name = argv[i];
        if (!name.starts_with("--")) throw std::runtime_error("unexpected argument: " + name);
        name = name.substr(2);
        if (i + 1 < argc && !std::string(argv[i + 1]).starts_with("--")) values_.emplace_back(name, argv[++i]);
        else values_.emplace_back(name, "1");
    }
}

// The first occurrence wins when an option is repeated. An option given without a value reads as
// 1, and text that does not start with a number makes std::stod throw.
double Options::number(const std::string& name, double fallback) const {
    for (const auto& [k, v] : values_)
        if (k == name) return std::stod(v);
    return fallback;
}

std::string Options::text(const std::string& name, std::string fallback) const {
    for (const auto& [k, v] : values_)
        if (k == name) return v;
    return fallback;
}

// Tests presence only: "--name 0" counts as set too.
bool Options::flag(const std::string& name) const {
    return std::any_of(values_.begin(), values_.end(), [&](const auto& kv) { return kv.first == name; });
}

// An unset variable and an empty one look the same to the caller.
std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// Returns standard output only on exit code 0; a command that cannot be run and one that fails
// both throw. argv must hold at least the program's path.
std::string run(const std::vector<std::string>& argv) {
    auto out = common::run_process(argv);
    if (!out) throw std::runtime_error("cannot run " + argv.front() + ": " + out.error().message);
    if (out->exit_code != 0) throw std::runtime_error(fmt::format("{} failed: {}", fmt::join(argv, " "), out->err));
    return out->out;
}

// The zeroed address asks for port 0, so the kernel picks a free port and getsockname reads it
// back. The socket is closed before returning so that the agent can bind the port itself.
std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        throw std::runtime_error("no free port");
    ::close(fd);
    return ntohs(a.sin_port);
}

// Parsing with exceptions off turns malformed JSON into a discarded value, which fails is_object.
// Frames of another shape therefore give nullopt and do not throw inside a gateway observer.
std::optional<std::string> published_payload(const std::string& frame_text) {
    const auto message = nlohmann::json::parse(frame_text, nullptr, false);
    if (!message.is_object() || !message.contains("payload") || !message["payload"].is_string()) return std::nullopt;
    auto bytes = common::base64::decode_to_string(message["payload"].get<std::string>(), common::base64::kStandard);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

// The process id keeps containers and program directories of simultaneous runs apart: "idle1" in
// process 4242 becomes "bench-4242-idle1".
std::string program_id(const std::string& name) { return fmt::format("bench-{}-{}", ::getpid(), name); }

Bed::Bed(std::vector<std::string> programs) : programs_(std::move(programs)) {
    nlohmann::json list = nlohmann::json::array();
    nlohmann::json grants = nlohmann::json::array();
    for (const auto& id : programs_) {
        list.push_back({{"id", id}, {"name", id}});
        const std::string channel = "program-log-channel-" + id;
        // The channel name ends in the program's id; the log benchmark uses that ending to tell
        // which program a connection belongs to.
        grants.push_back({{"url", gateway_.producer_base() + "/" + channel + "?token=t"},
                          {"channelName", channel},
                          {"channelType", {{"type", "program-log-channel"}, {"programId", id}}}});
    }
    cloud_.route("GET", "/agent/authenticated/programs",
                 test::Reply::json(200, nlohmann::json{{"programs", list}}.dump()));
    cloud_.route("GET", "/agent/authenticated/web-socket-channels", test::Reply::json(200, grants.dump()));
    for (const char* path : {"/agent/authenticated/builds/add-log", "/agent/authenticated/builds/set-status/completed",
                             "/agent/authenticated/builds/set-status/failed",
                             "/agent/authenticated/programs/report-status", "/agent/authenticated/local-state"})
        cloud_.route("POST", path, test::Reply::json(200, "{}"));
    cwd_.write("config/default.yml",
               fmt::format("agent_id: bench-agent\nagent_secret: s3cr3t\nhttp_port: {}\n"
                           "api_base_url: {}\nqueue_consumer_base_url: {}\n"
                           "queue_producer_base_url: {}\n",
                           free_port(), cloud_.base_url(), gateway_.consumer_base(), gateway_.producer_base()));
}

Bed::~Bed() {
    // The agent is let go before the containers and files it works with are removed. Failures in
    // the clean-up below are ignored, so one leftover does not stop the rest.
    agent_.reset();
    for (const auto& c : containers_) (void)common::run_process({"/usr/bin/docker", "rm", "-f", c});
    for (const auto& id : programs_) {
        std::error_code ignored;
        std::filesystem::remove(std::filesystem::path("/opt/quorvan/programs/log_positions") / (id + ".json"), ignored);
        std::filesystem::remove_all(std::filesystem::path("/opt/quorvan/programs") / id, ignored);
    }
}

void Bed::start_agent() {
    agent_ = std::make_unique<test::AgentProcess>(std::vector<std::string>{"start"}, cwd_.path(),
                                                  std::map<std::string, std::optional<std::string>>{
                                                      {"SSL_CERT_FILE", test::TestCa::trusted().cert_file().string()},
                                                      {"LOG_FILTER_LEVEL", std::nullopt},
                                                      {"VELMORA_TEST_MODE_WATCH_PERIOD_MS", std::nullopt}});
}

// Needs start_agent first, since agent_ is set there.
pid_t Bed::pid() const { return agent_->pid(); }

std::vector<std::string> Bed::links_up() const {
    std::vector<std::string> up;
    for (const auto& c : gateway_.connections()) {
        if (!c.upgraded || !c.open) continue;
        const auto path = c.path();
        if (path.find("/cc-channel/") != std::string::npos) up.push_back("command link");
        else if (path.find("/program-log-channel-") != std::string::npos) up.push_back("program channel");
        else if (path.find("solvane-") != std::string::npos) up.push_back("Solvane tunnel");
        else if (path.find("/term-") != std::string::npos) up.push_back("terminal tunnel");
        else up.push_back("other");
    }
    std::sort(up.begin(), up.end());
    return up;
}

// Meant for use after wait_for_links. When several open links match, the last one listed wins;
// with no match the result is 0.
std::size_t Bed::connection_with(const std::string& part) const {
    std::size_t id = 0;
    for (const auto& c : gateway_.connections())
        if (c.upgraded && c.open && c.path().find(part) != std::string::npos) id = c.id;
    return id;
}

void Bed::wait_for_links(std::chrono::seconds timeout) {
    const std::size_t channels = programs_.size();
    const bool up = gateway_.wait_until(
        [&](const std::vector<test::GatewayConnection>& cs) {
            // Each comparison adds 0 or 1. A bed with four programs needs at least 1 + 4 + 2 + 2 =
            // 9 links, while one without programs needs no program channel.
            std::size_t cc = 0, program = 0, solvane = 0, terminal = 0;
            for (const auto& c : cs) {
                if (!c.upgraded || !c.open) continue;
                const auto path = c.path();
                cc += path.find("/cc-channel/") != std::string::npos;
                program += path.find("/program-log-channel-") != std::string::npos;
                solvane += path.find("solvane-") != std::string::npos;
                terminal += path.find("/term-") != std::string::npos;
            }
            return cc >= 1 && program >= channels && solvane >= 2 && terminal >= 2;
        },
        timeout);
    if (!up) throw std::runtime_error("the agent's links did not come up:\n" + agent_->stderr_text());
}

// The container takes the program's id as its name, which is also how the destructor and the
// Docker CLI reference find it.
void Bed::run_container(const std::string& program, const std::vector<std::string>& command, const std::string& bind) {
    std::vector<std::string> argv{"/usr/bin/docker", "run", "-d", "--name", program, "--network", "none"};
    if (!bind.empty()) {
        argv.push_back("-v");
        argv.push_back(bind);
    }
    // Docker reads everything after the image as the container's command, so the options,
    // including the bind, must come before it.
    argv.push_back(env("VELMORA_TEST_IMAGE"));
    argv.insert(argv.end(), command.begin(), command.end());
    run(argv);
    // Reached only if docker run succeeded, because run throws otherwise.
    containers_.push_back(program);
}

}  // namespace velmora::bench
