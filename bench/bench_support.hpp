#pragma once
// What the agent benchmarks share: a process's memory and CPU as /proc shows
// them, the rows of the results table, percentiles, and the test bed of an
// online agent (the fake cloud, the queue gateway and the agent executable).

#include "support/agent_process.hpp"
#include "support/cloud_routes.hpp"
#include "support/fake_cloud.hpp"
#include "support/queue_gateway.hpp"
#include "support/temp_dir.hpp"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora::bench {

// One look at a process: CPU time of all its threads (dead ones included)
// and of the child processes it waited for, resident, proportional and peak
// resident memory.
struct ProcSample {
    std::chrono::steady_clock::time_point at;
    double cpu_seconds = 0;
    std::uint64_t rss_bytes = 0;
    std::uint64_t pss_bytes = 0;
    std::uint64_t hwm_bytes = 0;  // VmHWM: the peak resident size since start or the last reset
};
ProcSample sample(pid_t pid);
// Starts the peak resident size (VmHWM) afresh from the current size.
void reset_peak(pid_t pid);

// Decimal megabytes, as the goals are written.
inline double mb(std::uint64_t bytes) { return static_cast<double>(bytes) / 1e6; }

// Percentile `p` (0..100) of `values`, nearest rank; 0 for none.
double percentile(std::vector<double> values, double p);

// One row of the results table, written to standard output as one JSON line
// (bench/report.py prints the table). `met` is empty when no goal applies.
struct Row {
    std::string bench;
    std::string figure;
    std::string value;
    std::string reference;  // the reference measured in the same run; "—" for none
    std::string ratio;      // value / reference where that means something
    std::string goal;
    std::optional<bool> met;
    std::string note;
};
void emit(const Row& row);

// The command-line options of a benchmark: "--name value" pairs.
class Options {
public:
    Options(int argc, char** argv, int first);
    double number(const std::string& name, double fallback) const;
    std::string text(const std::string& name, std::string fallback) const;
    bool flag(const std::string& name) const;

private:
    std::vector<std::pair<std::string, std::string>> values_;
};

// Environment of the test services (scripts/test-services).
std::string env(const char* name);

// A command run to its end; throws when it cannot start or fails.
std::string run(const std::vector<std::string>& argv);

// A free TCP port on 127.0.0.1 for the agent's web page.
std::uint16_t free_port();

// The agent against the fake cloud and the queue gateway. Each program gets a
// program channel on the gateway; the cloud lists them as the device's
// programs. No WireGuard configuration is offered, so a switch to online
// changes nothing on the host.
class Bed {
public:
    explicit Bed(std::vector<std::string> programs);
    ~Bed();

    void start_agent();
    pid_t pid() const;
    test::AgentProcess& agent() { return *agent_; }
    test::QueueGateway& gateway() { return gateway_; }
    test::FakeCloud& cloud() { return cloud_; }
    // The agent's working directory (its config/default.yml).
    const test::TempDir& cwd() const { return cwd_; }

    // Waits until the command link, every program channel and the two
    // sockets of each tunnel are up; throws with the agent's log otherwise.
    void wait_for_links(std::chrono::seconds timeout);
    // The links up now, by kind ("command link", "program channel" …).
    std::vector<std::string> links_up() const;
    // The id of the upgraded gateway connection whose path holds `part`.
    std::size_t connection_with(const std::string& part) const;

    // The program containers: the test image running `command`, named after
    // the program, with `bind` (host:container) when given. Removed with the bed.
    void run_container(const std::string& program, const std::vector<std::string>& command,
                       const std::string& bind = {});
    // A container that the agent made for a program: removed with the bed.
    void adopt_container(const std::string& name) { containers_.push_back(name); }

private:
    std::vector<std::string> programs_;
    std::vector<std::string> containers_;
    test::FakeCloud cloud_;
    test::AuthenticateRoute auth_{cloud_};
    test::QueueGateway gateway_;
    test::TempDir cwd_;
    std::unique_ptr<test::AgentProcess> agent_;
};

// The bytes of a message the agent published on a producer socket (its
// Base64 "payload"); none for any other text.
std::optional<std::string> published_payload(const std::string& frame_text);

// Program ids of this run: "bench-<pid>-<name>".
std::string program_id(const std::string& name);

}  // namespace velmora::bench
