// velmora_bench <benchmark> [--option value]...: runs one benchmark and
// prints its rows of the results table as JSON lines (bench/report.py).
// scripts/bench runs them all with the test services up.
#include "bench/agent_benchmarks.hpp"
#include "bench/bench_support.hpp"

#include <csignal>
#include <cstdio>
#include <exception>
#include <map>
#include <string>

int main(int argc, char** argv) {
    using namespace velmora::bench;
    std::signal(SIGPIPE, SIG_IGN);
    const std::map<std::string, void (*)(const Options&)> benchmarks{
        {"idle", idle_benchmark}, {"logs", log_pipeline_benchmark}, {"forward", forward_benchmark},
        {"soak", soak_benchmark}, {"noise", noise_benchmark},       {"shells", shells_benchmark},
    };
    const auto it = argc >= 2 ? benchmarks.find(argv[1]) : benchmarks.end();
    if (it == benchmarks.end()) {
        std::fprintf(stderr, "usage: velmora_bench idle|logs|forward|soak|noise|shells [--option value]...\n");
        return 2;
    }
    try {
        it->second(Options(argc, argv, 2));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "velmora_bench %s: %s\n", argv[1], e.what());
        return 1;
    }
    return 0;
}
