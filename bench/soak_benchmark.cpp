// The agent's resident memory over a long run with a deployment every few
// minutes: its high-water mark and whether it keeps growing. Not in the
// default set (an hour by default): `scripts/bench soak`.
#include "bench/agent_benchmarks.hpp"

#include "bench/bench_support.hpp"
#include "support/deploy_manifest.hpp"
#include "support/zip_writer.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <thread>

namespace velmora::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

}  // namespace

// Each turn pushes a deployment, waits for its acknowledgement and samples the agent's memory. The
// minutes option counts minutes, while every counts seconds.
void soak_benchmark(const Options& o) {
    const double minutes = o.number("minutes", 60);
    const double every = o.number("every", 180);
    const std::string program = program_id("soak");
    Bed bed({program});
    bed.adopt_container(program);
    bed.cloud().route("GET", "/bundles/app.zip",
                      test::Reply{200, test::zip::write({test::zip::file("init.sh",
                                                                         "echo hello from the bundle\n"
                                                                         "trap 'exit 0' TERM\n"
                                                                         "while true; do sleep 1; done\n")})});
    bed.start_agent();
    bed.wait_for_links(60s);
    const std::size_t link = bed.connection_with("/cc-channel/");
    const auto bundle_url = bed.cloud().base_url() + "/bundles/app.zip";

    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(minutes * 60));
    std::vector<ProcSample> after_deploy;
    int deployments = 0;
    // The body runs before the end is tested, so even with minutes at 0 there is one deployment,
    // and after_deploy.front() below has a sample to return.
    do {
        const auto turn = Clock::now();
        // The build id changes each turn (soak-1, soak-2 and so on) while the bundle stays the
        // same.
        const auto manifest = test::registry_deployment(program, "Soak", fmt::format("soak-{}", ++deployments),
                                                        bundle_url, "bench", nlohmann::json::object());
        const auto id = bed.gateway().push(link, manifest.dump());
        const bool acked = bed.gateway().wait_until(
            [&](const auto& cs) {
                // link counts from one, the list of connections from zero.
                const auto acks = cs[link - 1].acked_ids();
                return std::find(acks.begin(), acks.end(), id) != acks.end();
            },
            180s);
        // Without an acknowledgement within 180 s the whole run ends here and no result is
        // emitted.
        if (!acked) throw std::runtime_error("a deployment was not acknowledged:\n" + bed.agent().stderr_text());
        after_deploy.push_back(sample(bed.pid()));
        // The interval runs from the start of the turn, so the wait for the acknowledgement is
        // part of it; a turn that overruns it is followed by the next at once. With the defaults
        // and prompt acknowledgements, turns start at 0, 180, ... 3420 s, which makes 20
        // deployments.
        const auto next =
            std::min(end, turn + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(every)));
        while (Clock::now() < next) std::this_thread::sleep_for(std::min<Clock::duration>(1s, next - Clock::now()));
    } while (Clock::now() < end);
    const auto last = sample(bed.pid());
    const auto& first = after_deploy.front();
    // Subtracting as doubles lets a shrinking agent give a negative growth. The baseline comes
    // after the first deployment, so the one-off cost of that deployment does not count as growth.
    const double growth = static_cast<double>(last.rss_bytes) - static_cast<double>(first.rss_bytes);
    const std::string note = fmt::format("{} deployments over {:.0f} min", deployments, minutes);
    emit({"soak", "resident high-water mark", fmt::format("{:.2f} MB", mb(last.hwm_bytes)), "", "", "≤ 10 MB",
          mb(last.hwm_bytes) <= 10.0, note});
    emit({"soak", "resident, end minus after the first deployment", fmt::format("{:+.3f} MB", growth / 1e6), "", "",
          "flat (≤ +0.1 MB)", growth <= 100e3,
          fmt::format("{:.2f} → {:.2f} MB", mb(first.rss_bytes), mb(last.rss_bytes))});
}

}  // namespace velmora::bench
