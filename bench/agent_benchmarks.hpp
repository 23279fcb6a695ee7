#pragma once
// The benchmarks of bench_main.cpp; each prints its rows of the table.

namespace velmora::bench {

class Options;

void idle_benchmark(const Options& o);
void log_pipeline_benchmark(const Options& o);
void forward_benchmark(const Options& o);
void soak_benchmark(const Options& o);
void noise_benchmark(const Options& o);
void shells_benchmark(const Options& o);

}  // namespace velmora::bench
