#pragma once
// Build-log lines and build statuses reported to the cloud during a deployment.

#include "common/json.hpp"
#include "common/result.hpp"
#include "parts/config.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace velmora::parts::api::add_build_log {

// One build-log line; keys on the wire in this order.
struct BuildLogRequest {
    std::string build_id;        // "buildId"
    std::string build_log_type;  // "buildLogType": "info" or "error"
    std::string message;         // "message": "[Agent] " and the caller's text
};
common::json::OrderedJson to_json(const BuildLogRequest& r);

struct BuildStatusChangeRequest {
    std::string build_id;  // "buildId"
};
common::json::OrderedJson to_json(const BuildStatusChangeRequest& r);

// How the cloud answered a line or a status that reached it: only status 200
// is Accepted. A failed result means it was not sent (the client's error).
enum class Delivery { Accepted, Refused };

// Sends one build-log line with the configuration read from `config`; an
// error line that the cloud accepts also marks the build failed (that outcome
// is logged, not returned).
boost::asio::awaitable<Result<Delivery>> add_log_to_build_deployment(config::ConfigSource config, std::string build_id,
                                                                     std::string message, bool is_error);
boost::asio::awaitable<Result<Delivery>> mark_build_deployment_as_failed(config::ConfigSource config,
                                                                         std::string build_id);
boost::asio::awaitable<Result<Delivery>> mark_build_deployment_as_completed(config::ConfigSource config,
                                                                            std::string build_id);

}  // namespace velmora::parts::api::add_build_log
