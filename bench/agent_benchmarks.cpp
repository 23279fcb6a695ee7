// The benchmarks of the running agent: idle cost, the log pipeline and
// forwarded requests. Each prints its rows (bench_support.hpp).
#include "bench/agent_benchmarks.hpp"

#include "bench/bench_support.hpp"
#include "bench/http_target.hpp"
#include "common/base64.hpp"
#include "parts/solvane/tunnel_message.hpp"
#include "support/piped_child.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

namespace velmora::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double seconds_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

std::string join_links(const std::vector<std::string>& links) {
    std::map<std::string, int> counts;
    for (const auto& l : links) ++counts[l];
    std::vector<std::string> parts;
    for (const auto& [k, n] : counts) parts.push_back(n > 1 ? fmt::format("{} × {}", n, k) : k);
    return fmt::format("{}", fmt::join(parts, ", "));
}

// The body of each program-channel frame: the log line's message.
std::optional<std::string> channel_line(const std::string& frame_text) {
    const auto inner = published_payload(frame_text);
    if (!inner) return std::nullopt;
    const auto body = nlohmann::json::parse(*inner, nullptr, false);
    if (!body.is_object() || !body.contains("body")) return std::nullopt;
    return body["body"].get<std::string>();
}

}  // namespace

void idle_benchmark(const Options& o) {
    const auto seconds = o.number("seconds", 300);
    const auto settle = o.number("settle", 20);
    std::vector<std::string> programs;
    for (int i = 1; i <= 4; ++i) programs.push_back(program_id(fmt::format("idle{}", i)));
    Bed bed(programs);
    for (const auto& p : programs) bed.run_container(p, {"sleep", "999999"});
    bed.start_agent();
    bed.wait_for_links(60s);
    // Start-up is over once the log followers run and the first reports went out.
    std::this_thread::sleep_for(std::chrono::duration<double>(settle));
    const auto links = join_links(bed.links_up());

    std::vector<ProcSample> samples{sample(bed.pid())};
    const auto end =
        samples.front().at + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (Clock::now() < end) {
        std::this_thread::sleep_for(std::min<Clock::duration>(1s, end - Clock::now()));
        samples.push_back(sample(bed.pid()));
    }
    const auto& first = samples.front();
    const auto& last = samples.back();
    std::uint64_t rss_max = 0, pss_max = 0;
    for (const auto& s : samples) {
        rss_max = std::max(rss_max, s.rss_bytes);
        pss_max = std::max(pss_max, s.pss_bytes);
    }
    const double cpu = (last.cpu_seconds - first.cpu_seconds) / seconds_between(first.at, last.at) * 100.0;
    const auto growth = static_cast<double>(last.rss_bytes) - static_cast<double>(first.rss_bytes);
    const std::string window = fmt::format("over {:.0f} s; links up: {}", seconds, links);
    emit({"idle", "resident memory (peak of 1 s samples)", fmt::format("{:.2f} MB", mb(rss_max)), "", "", "≤ 14 MB",
          mb(rss_max) <= 14.0, window});
    emit({"idle", "resident memory, last minus first sample", fmt::format("{:+.3f} MB", growth / 1e6), "", "",
          "flat (≤ +0.1 MB)", growth <= 100e3,
          fmt::format("{:.2f} → {:.2f} MB", mb(first.rss_bytes), mb(last.rss_bytes))});
    emit({"idle", "proportional memory (peak)", fmt::format("{:.2f} MB", mb(pss_max)), "", "", "≤ 8 MB",
          mb(pss_max) <= 8.0, ""});
    emit({"idle", "CPU", fmt::format("{:.3f}% of one core", cpu), "", "", "≤ 0.2%", cpu <= 0.2, ""});
}

namespace {

// A program container's log writer (busybox sh): waits for /ctl/<go>, then
// writes `rate` lines a second for `seconds`, paced by the uptime clock
// (centiseconds) in steps of rate/100 lines (at least one); one line before
// the start, one after the end.
std::string writer_script(const std::string& go, int rate, int seconds) {
    const int chunk = std::max(1, rate / 100);
    const long total = static_cast<long>(rate) * seconds;
    return fmt::format(
        R"(echo ready; while [ ! -e /ctl/{} ]; do usleep 20000; done; chunk={}; rate={}; total={}; n=0; )"
        R"(read up rest < /proc/uptime; start=${{up%.*}}${{up#*.}}; )"
        R"(while [ $n -lt $total ]; do i=0; while [ $i -lt $chunk ]; do n=$((n+1)); )"
        R"(echo "L$n the quick brown fox jumps over the lazy dog, a log line of an ordinary size 0123456789"; )"
        R"(i=$((i+1)); done; due=$((start+n*100/rate)); )"
        R"(while :; do read up rest < /proc/uptime; now=${{up%.*}}${{up#*.}}; [ $now -ge $due ] && break; usleep 1000; done; )"
        R"(done; echo end; exec sleep 999999)",
        go, chunk, rate, total);
}

// What arrived on one program's channel: its "L<n>" lines checked for order.
struct Arrivals {
    bool ready = false;
    long next = 1, duplicates = 0, gaps = 0;
    Clock::time_point last_at;
};

// One load of the log benchmark: its programs, each writing `rate` lines a
// second for `seconds`.
struct LogLoad {
    std::string label;  // "1 program at 150 lines/s"
    std::string go;     // the control file that starts its writers
    std::vector<std::string> programs;
    int rate;
    int seconds;
    double window;  // the longest the benchmark waits for delivery
};

}  // namespace

// Three loads, one after the other, on one running agent: one program writing
// 150 lines/s, four writing 40 lines/s each (both within what the channel's
// pacing delivers), and one writing a burst of `rate` lines/s for `seconds`.
// The agent follows their logs and sends the lines on the programs'
// channels, where the gateway checks that they come in order. For each load,
// the agent's CPU from the start of the writing until the last line arrives,
// less its idle CPU over as long, per line delivered; for the burst also
// against the Docker CLI following the same log.
void log_pipeline_benchmark(const Options& o) {
    const int rate = static_cast<int>(o.number("rate", 10000));
    const int seconds = static_cast<int>(o.number("seconds", 30));
    const int paced_seconds = static_cast<int>(o.number("paced-seconds", 60));
    const double idle_seconds = o.number("idle", 20);
    const double settle = o.number("settle", 20);         // start-up's own work, before the idle CPU is measured
    const double window = o.number("window", 90);         // the longest the benchmark waits for the burst's delivery
    const double cli_settle = o.number("cli-settle", 1);  // the CLI's own start-up, not counted
    if (rate < 100 || rate % 100 != 0) throw std::runtime_error("--rate must be a multiple of 100");

    const std::vector<LogLoad> loads = {
        {"1 program at 150 lines/s", "go-one", {program_id("logs-one")}, 150, paced_seconds, paced_seconds + 30.0},
        {"4 programs at 40 lines/s each",
         "go-four",
         {program_id("logs-four1"), program_id("logs-four2"), program_id("logs-four3"), program_id("logs-four4")},
         40,
         paced_seconds,
         paced_seconds + 30.0},
        {fmt::format("1 program, a burst of {} lines/s for {} s", rate, seconds),
         "go-burst",
         {program_id("logs")},
         rate,
         seconds,
         window},
    };
    std::vector<std::string> all;
    for (const auto& load : loads) all.insert(all.end(), load.programs.begin(), load.programs.end());
    Bed bed(all);
    test::TempDir control;
    std::filesystem::permissions(control.path(), std::filesystem::perms::all);
    for (const auto& load : loads)
        for (const auto& p : load.programs)
            bed.run_container(p, {"sh", "-c", writer_script(load.go, load.rate, load.seconds)},
                              control.path().string() + ":/ctl");

    // The lines as they arrive at the gateway, by program.
    std::mutex mu;
    std::condition_variable cv;
    std::map<std::string, Arrivals> arrivals;
    for (const auto& p : all) arrivals[p];
    std::map<std::size_t, std::string> channel_of;  // by gateway connection; "" for other connections
    bed.gateway().set_frame_observer([&](std::size_t id, const test::GatewayFrame& f, Clock::time_point at) {
        if (f.kind != test::GatewayFrame::Kind::Text) return;
        std::string program;
        {
            std::unique_lock lk(mu);
            auto known = channel_of.find(id);
            if (known == channel_of.end()) {
                lk.unlock();
                const auto path = bed.gateway().connection(id).path();
                std::string found;
                for (const auto& p : all)
                    if (path.ends_with("/program-log-channel-" + p)) found = p;
                lk.lock();
                known = channel_of.emplace(id, found).first;
            }
            program = known->second;
        }
        if (program.empty()) return;
        const auto line = channel_line(f.data);
        if (!line) return;
        std::lock_guard lk(mu);
        auto& a = arrivals[program];
        if (*line == "ready\n") a.ready = true;
        if (line->starts_with("L")) {
            const long n = std::stol(line->substr(1));
            if (n == a.next) ++a.next;
            else if (n < a.next) ++a.duplicates;
            else {
                ++a.gaps;
                a.next = n + 1;
            }
            a.last_at = at;
        }
        cv.notify_all();
    });
    bed.start_agent();
    bed.wait_for_links(60s);
    {
        std::unique_lock lk(mu);
        if (!cv.wait_for(lk, 60s, [&] {
                return std::all_of(arrivals.begin(), arrivals.end(), [](const auto& a) { return a.second.ready; });
            }))
            throw std::runtime_error("a program's first line did not arrive:\n" + bed.agent().stderr_text());
    }
    // The agent idle (following the quiet containers), once start-up is over.
    std::this_thread::sleep_for(std::chrono::duration<double>(settle));
    const auto idle_start = sample(bed.pid());
    std::this_thread::sleep_for(std::chrono::duration<double>(idle_seconds));
    const auto idle_end = sample(bed.pid());
    const double idle_rate =
        (idle_end.cpu_seconds - idle_start.cpu_seconds) / seconds_between(idle_start.at, idle_end.at);
    const std::string idle_note = fmt::format("idle {:.3f}% of a core subtracted", idle_rate * 100);

    bool all_in_order = true;
    for (const auto& load : loads) {
        const bool burst = &load == &loads.back();
        const long per_program = static_cast<long>(load.rate) * load.seconds;
        const long total = per_program * static_cast<long>(load.programs.size());

        // The reference for the burst: the Docker CLI following the same log,
        // with timestamps as the agent asks.
        std::atomic<long> cli_lines{0};
        std::unique_ptr<test::PipedChild> cli;
        std::jthread cli_reader;
        ProcSample cli_start{};
        if (burst) {
            cli = std::make_unique<test::PipedChild>(
                std::vector<std::string>{"/usr/bin/docker", "logs", "-f", "-t", load.programs.front()});
            if (!cli->ok()) throw std::runtime_error("cannot start the Docker CLI");
            // Read as it writes, so that a full pipe never holds it back.
            cli_reader = std::jthread([&](const std::stop_token& stop) {
                while (!stop.stop_requested())
                    if (const auto l = cli->read_line(100ms); l && l->find(" L") != std::string::npos) ++cli_lines;
            });
            std::this_thread::sleep_for(std::chrono::duration<double>(cli_settle));
            cli_start = sample(cli->pid());
        }

        const auto go = sample(bed.pid());
        std::ofstream(control / load.go) << "go";
        const auto delivered_now = [&] {
            long n = 0;
            for (const auto& p : load.programs) n += arrivals[p].next - 1;
            return n;
        };
        Clock::time_point delivered_at;
        long delivered;
        long duplicates = 0, gaps = 0;
        {
            std::unique_lock lk(mu);
            cv.wait_for(lk, std::chrono::duration<double>(load.window), [&] { return delivered_now() >= total; });
            delivered = delivered_now();
            delivered_at = Clock::now();
            if (delivered >= total) {
                delivered_at = arrivals[load.programs.front()].last_at;
                for (const auto& p : load.programs) delivered_at = std::max(delivered_at, arrivals[p].last_at);
            }
            for (const auto& p : load.programs) {
                duplicates += arrivals[p].duplicates;
                gaps += arrivals[p].gaps;
            }
        }
        const auto agent_end = sample(bed.pid());
        const double elapsed = seconds_between(go.at, delivered_at);
        const double agent_cpu =
            agent_end.cpu_seconds - go.cpu_seconds - idle_rate * seconds_between(go.at, agent_end.at);
        const double per_line = delivered > 0 ? agent_cpu / static_cast<double>(delivered) * 1e6 : 0;

        std::string reference, ratio;
        if (burst) {
            // The CLI has the whole log by now, or shortly after the writer ends.
            const auto cli_deadline = Clock::now() + std::chrono::seconds(load.seconds + 30);
            while (cli_lines < per_program && Clock::now() < cli_deadline) std::this_thread::sleep_for(50ms);
            const auto cli_end = sample(cli->pid());
            const long cli_total = cli_lines;
            cli_reader.request_stop();
            cli_reader.join();
            cli->kill();
            const double cli_per_line =
                cli_total > 0 ? (cli_end.cpu_seconds - cli_start.cpu_seconds) / static_cast<double>(cli_total) * 1e6
                              : 0;
            reference = fmt::format("{:.2f} µs (docker logs -f)", cli_per_line);
            if (cli_per_line > 0) ratio = fmt::format("{:.2f}×", per_line / cli_per_line);
        }
        const bool in_order = duplicates == 0 && gaps == 0;
        all_in_order = all_in_order && in_order;
        emit({"log pipeline", "agent CPU per line delivered, " + load.label, fmt::format("{:.2f} µs", per_line),
              reference, ratio, "≤ 15 µs", per_line <= 15.0, idle_note});
        emit({"log pipeline", "lines delivered in order, " + load.label,
              fmt::format("{} of {} in {:.1f} s ({:.0f} lines/s)", delivered, total, elapsed,
                          elapsed > 0 ? static_cast<double>(delivered) / elapsed : 0.0),
              fmt::format("{} lines written at {}/s per program", total, load.rate), "", "all, in order",
              delivered == total && in_order, fmt::format("{} duplicates, {} gaps", duplicates, gaps)});
    }
    if (!all_in_order) throw std::runtime_error("lines arrived out of order");
}

// Forwarded requests through the Solvane tunnel against the same requests
// straight to the target.
void forward_benchmark(const Options& o) {
    const auto requests = static_cast<std::size_t>(o.number("requests", 2000));
    const auto big = static_cast<std::size_t>(o.number("big", 16 << 20));
    HttpTarget target;
    Bed bed({});
    bed.start_agent();
    bed.wait_for_links(60s);
    const std::size_t consumer = bed.connection_with("solvane-requests-");
    const std::size_t producer = bed.connection_with("solvane-upstream");

    std::mutex mu;
    std::condition_variable cv;
    std::map<std::string, Clock::time_point> sent;
    std::vector<double> latencies;
    std::size_t reply_bytes = 0;
    std::string first_reply;
    std::size_t next = 0, total = 0;
    std::vector<std::string> messages;
    auto push = [&](std::size_t i) {
        // Called with `mu` held.
        sent[fmt::format("r{}", i)] = Clock::now();
        bed.gateway().send_text(consumer, messages[i]);
    };
    bed.gateway().set_frame_observer([&](std::size_t id, const test::GatewayFrame& f, Clock::time_point at) {
        if (id != producer || f.kind != test::GatewayFrame::Kind::Text) return;
        const auto key = f.data.find("\"context\":\"");
        if (key == std::string::npos) return;
        const auto from = key + 11;
        const std::string context = f.data.substr(from, f.data.find('"', from) - from);
        std::lock_guard lk(mu);
        const auto it = sent.find(context);
        if (it == sent.end()) return;
        latencies.push_back(seconds_between(it->second, at));
        sent.erase(it);
        reply_bytes = f.data.size();
        if (first_reply.empty()) first_reply = f.data;
        if (next < total) push(next++);
        cv.notify_all();
    });
    auto make_messages = [&](const std::string& path, std::size_t n) {
        messages.clear();
        for (std::size_t i = 0; i < n; ++i) {
            const parts::solvane::Request r{
                fmt::format("r{}", i), fmt::format("g{}", i), target.base_url(), "GET", path, {}, std::nullopt};
            messages.push_back(nlohmann::json{
                {"messageId", fmt::format("m{}", i)},
                {"payload", common::base64::encode(parts::solvane::to_json(r), common::base64::kStandard)}}
                                   .dump());
        }
    };
    // `n` requests, `concurrency` in flight: the latency of each.
    auto tunnel = [&](const std::string& path, std::size_t n, std::size_t concurrency) {
        make_messages(path, n);
        std::unique_lock lk(mu);
        latencies.clear();
        first_reply.clear();
        total = n;
        for (next = 0; next < std::min(n, concurrency);) push(next++);
        if (!cv.wait_for(lk, 300s, [&] { return latencies.size() == n; }))
            throw std::runtime_error("tunnel replies missing:\n" + bed.agent().stderr_text());
        // The first reply must be the target's answer.
        const auto v = nlohmann::json::parse(first_reply);
        const auto m = parts::solvane::unwrap_payload(v.at("payload").get<std::string>());
        const auto* r = m ? std::get_if<parts::solvane::Response>(&*m) : nullptr;
        if (r == nullptr || r->status != 200)
            throw std::runtime_error("the tunnel's reply is not the target's answer: " + first_reply.substr(0, 300));
        return latencies;
    };

    const std::string small = "/bytes/1024";
    (void)tunnel(small, 20, 1);  // warm-up: connections, caches
    (void)direct_latencies(target.port(), small, 20, 1);
    // --concurrency N runs that phase alone (0: both), for a profiler.
    const auto only = static_cast<std::size_t>(o.number("concurrency", 0));
    for (std::size_t concurrency : {std::size_t{1}, std::size_t{64}}) {
        if (only != 0 && concurrency != only) continue;
        const std::size_t n = std::max(requests, concurrency);
        const auto cpu_before = sample(bed.pid());
        const auto via = tunnel(small, n, concurrency);
        const auto cpu_after = sample(bed.pid());
        // The agent's CPU per request in this phase: steadier than its latency.
        const double cpu_us = (cpu_after.cpu_seconds - cpu_before.cpu_seconds) / static_cast<double>(n) * 1e6;
        const auto direct = direct_latencies(target.port(), small, n, concurrency);
        for (double p : {50.0, 99.0}) {
            const double t = percentile(via, p) * 1e3, d = percentile(direct, p) * 1e3;
            const double goal = p == 50.0 ? 1.0 : 5.0;
            emit({"forwarded requests", fmt::format("1 KiB GET, {} at a time: p{:.0f} added", concurrency, p),
                  fmt::format("{:.3f} ms", t - d), fmt::format("{:.3f} ms direct", d),
                  fmt::format("{:.1f}× via tunnel", d > 0 ? t / d : 0.0), fmt::format("≤ {:.0f} ms added", goal),
                  t - d <= goal,
                  fmt::format("{} requests; {:.3f} ms via the tunnel; agent CPU {:.0f} µs per request", n, t, cpu_us)});
        }
    }

    // One big body: the agent's peak resident growth against the reply's size.
    const auto before = sample(bed.pid());
    reset_peak(bed.pid());
    (void)tunnel(fmt::format("/bytes/{}", big), 1, 1);
    const auto after = sample(bed.pid());
    const double growth = static_cast<double>(after.hwm_bytes) - static_cast<double>(before.rss_bytes);
    const double ratio = growth / static_cast<double>(reply_bytes);
    emit({"forwarded requests", fmt::format("peak memory for one {} MiB body", big >> 20),
          fmt::format("+{:.1f} MB", growth / 1e6), fmt::format("{:.1f} MB wrapped reply", mb(reply_bytes)),
          fmt::format("{:.2f}×", ratio), "≤ 1.3× the wrapped size", ratio <= 1.3,
          fmt::format("resident {:.1f} MB before", mb(before.rss_bytes))});
}

}  // namespace velmora::bench
