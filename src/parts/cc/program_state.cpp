/*
 * Joins the cloud's list of programs with the containers on this device and posts the result as
 * one report. The containers are listed first and the programs fetched second; if either fails,
 * the run ends before anything is posted. The join itself does no I/O, and the push counts only
 * status 200 as success.
 */
#include "parts/cc/program_state.hpp"

#include "common/log.hpp"
#include "parts/errors.hpp"

namespace velmora::parts::cc::program_state {
namespace {
namespace asio = boost::asio;
constexpr log::Target kLog{"velmora::parts::cc::program_state"};
}  // namespace

ProgramOverviewResponse build_report(const std::vector<api::DeviceProgram>& programs,
                                     const std::map<std::string, deploy::docker::ProgramStatus>& containers) {
    ProgramOverviewResponse report;
    report.programs.reserve(programs.size());
    for (const auto& program : programs) {
        // The map is keyed by program id. With programs a and b and containers for b and c, a is
        // reported as "not-deployed" without a time, b with its container's state and creation
        // time, and c not at all.
        const auto container = containers.find(program.id);
        if (container == containers.end())
            report.programs.push_back({program.id, program.name, "not-deployed", std::nullopt});
        else report.programs.push_back({program.id, program.name, container->second.state, container->second.created});
    }
    return report;
}

asio::awaitable<void> send_local_program_state_to_cloud(config::ConfigSource config, deploy::docker::Client client) {
    const deploy::docker::DockerManager docker(std::move(client));
    auto containers = co_await docker.list_containers();
    if (!containers) {
        // Without the container list no state can be told: no report.
        kLog.error("Could not list the containers, so didn't check local program state: {}",
                   containers.error().display());
        co_return;
    }
    const auto agent_api = api::AgentApi::fresh(config);
    auto programs = co_await agent_api.get_device_programs();
    if (!programs) {
        kLog.error("Could not get remote state, so didn't check local program state.");
        co_return;
    }
    // A device without programs posts nothing, not even an empty list.
    if (programs->programs.empty()) co_return;
    // The push's result is dropped: a refused report has been logged by then, and one that got no
    // response leaves no log line here.
    auto report = build_report(programs->programs, *containers);
    (void)co_await push_local_programs_state_to_cloud(std::move(config), std::move(report));
}

asio::awaitable<Result<void>> push_local_programs_state_to_cloud(config::ConfigSource config,
                                                                 ProgramOverviewResponse report) {
    const auto failure = [] { return fail("Could not send local program state to API"); };
    std::string body = to_json_text(report);
    const auto agent_api = api::AgentApi::fresh(config);
    std::string path = "/agent/authenticated/programs/report-status";
    auto response = co_await agent_api.post_authenticated(std::move(path), std::move(body));
    // No response gives the caller the same error as a refusal, so the two can't be told apart
    // from the result.
    if (!response) co_return failure();
    if (response->status == 200) co_return Result<void>{};
    // If the body could not be read, the detail is left empty but the code and message are still
    // logged.
    kLog.error("{} - {}. {}", errors::code(errors::ErrorCode::LocalStateNotifyFailed),
               errors::message(errors::ErrorCode::LocalStateNotifyFailed),
               response->body_error ? std::string() : response->body);
    co_return failure();
}

}  // namespace velmora::parts::cc::program_state
