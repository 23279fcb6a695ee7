/*
 * Reports a deployment's progress to the cloud, as single log lines and as a final status of
 * failed or completed. Both routes build a request, turn it into JSON text and post it through an
 * AgentApi made for that one call, so they share no state beyond the configuration source. An
 * error line that is accepted goes on to post the failed status as a second call.
 */
#include "parts/api/add_build_log.hpp"

#include "common/log.hpp"
#include "common/utf8.hpp"
#include "parts/api/agent_api.hpp"

#include <fmt/format.h>

namespace velmora::parts::api::add_build_log {
namespace {

constexpr log::Target kLog{"velmora::parts::api::add_build_log"};

// The response body as log text.
std::string body_text(const common::http::Response& r) {
    // An unreadable body still yields text, so the refusal line can be logged with its status
    // either way.
    if (r.body_error) return fmt::format("<unreadable body: {}>", *r.body_error);
    return common::utf8_lossy(r.body);
}

// `what` names the status in the log lines: "failure" or "completion".
boost::asio::awaitable<Result<Delivery>> set_status(config::ConfigSource config, std::string build_id, std::string path,
                                                    std::string_view what) {
    const auto api = AgentApi::fresh(config);
    // Takes over the id, which is not needed again after this.
    const BuildStatusChangeRequest request{std::move(build_id)};
    std::string body = common::json::to_text(to_json(request));
    auto response = co_await api.post_authenticated(std::move(path), std::move(body));
    // The request got no response, so there is no Delivery to report; the error goes to the caller
    // and nothing is logged here.
    if (!response) co_return unexpected(std::move(response).error());
    // Exactly 200 counts: a 204, for instance, would end as Refused.
    if (response->status == 200) {
        kLog.info("Informed cloud of build deployment {}.", what);
        co_return Delivery::Accepted;
    }
    kLog.error("Could not inform cloud of build deployment {}; {}, {}.", what, response->status, body_text(*response));
    co_return Delivery::Refused;
}

}  // namespace

common::json::OrderedJson to_json(const BuildLogRequest& r) {
    common::json::OrderedJson j;
    j["buildId"] = r.build_id;
    j["buildLogType"] = r.build_log_type;
    j["message"] = r.message;
    return j;
}

common::json::OrderedJson to_json(const BuildStatusChangeRequest& r) {
    common::json::OrderedJson j;
    j["buildId"] = r.build_id;
    return j;
}

boost::asio::awaitable<Result<Delivery>> add_log_to_build_deployment(config::ConfigSource config, std::string build_id,
                                                                     std::string message, bool is_error) {
    const auto api = AgentApi::fresh(config);
    // The id is copied, not moved, because the failed status below may still need it. With
    // is_error true and the message "disk full", the line has type "error" and text "[Agent] disk
    // full", while the local log shows the message without the prefix.
    const BuildLogRequest line{build_id, is_error ? "error" : "info", "[Agent] " + message};
    std::string path = "/agent/authenticated/builds/add-log";
    std::string body = common::json::to_text(to_json(line));
    auto response = co_await api.post_authenticated(std::move(path), std::move(body));
    if (!response) co_return unexpected(std::move(response).error());
    if (response->status != 200) {
        kLog.error("Could not inform cloud of build log message; {}, {}: {}", response->status, body_text(*response),
                   message);
        co_return Delivery::Refused;
    }
    kLog.info("Informed cloud of build log message: {}", message);
    // Reached only after a 200, so an error line that was refused or not sent leaves the build's
    // status unchanged.
    if (is_error) {
        // Its outcome is logged by the call itself; the line was accepted either way.
        (void)co_await mark_build_deployment_as_failed(std::move(config), std::move(build_id));
    }
    co_return Delivery::Accepted;
}

// Not a coroutine itself: it hands back the awaitable of set_status, which owns the moved
// arguments. The word for the log is held there as a view, so it must outlive the call, as a
// literal does.
boost::asio::awaitable<Result<Delivery>> mark_build_deployment_as_failed(config::ConfigSource config,
                                                                         std::string build_id) {
    return set_status(std::move(config), std::move(build_id), "/agent/authenticated/builds/set-status/failed",
                      "failure");
}

boost::asio::awaitable<Result<Delivery>> mark_build_deployment_as_completed(config::ConfigSource config,
                                                                            std::string build_id) {
    return set_status(std::move(config), std::move(build_id), "/agent/authenticated/builds/set-status/completed",
                      "completion");
}

}  // namespace velmora::parts::api::add_build_log
