#pragma once
// The cloud API client and the conventions that every cloud call follows:
// one base URL (the "api_base_url" setting) followed directly by the call's
// path; the headers "Content-Type" and "Accept" (both "application/json"),
// then "Agent-Id" and "Agent-Secret" for the authenticated calls, and no
// other; compact JSON bodies; status 200 exactly means accepted; no retries.
// Every call site builds a fresh AgentApi, so each call re-reads the
// configuration. Once the agent has set up the shared connections
// (use_cloud_connections), the calls to one host reuse its kept-alive
// connections; until then each call opens its own.

#include "common/http_client.hpp"
#include "common/http_pool.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/result.hpp"
#include "parts/config.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::parts::api {

// The deadline over one whole authenticated call (connect, TLS, request and
// the whole response). A stalled cloud must not hold a caller, which may hold
// the connection mode, for ever.
inline constexpr std::chrono::seconds kCallTimeout{60};
common::http::Clock::duration call_timeout();

// Makes every later cloud client keep its connections in `pool` (null: none).
// The pool's connections belong to the runtime of the calls that open them.
void use_cloud_connections(std::shared_ptr<common::http::ConnectionPool> pool);
// A client for cloud calls, on the shared connections when there are some.
common::http::Client cloud_client();

// One program assigned to this device.
struct DeviceProgram {
    std::string id;
    std::string name;
    bool hard_realtime = false;
    bool operator==(const DeviceProgram&) const = default;
};

struct GetDeviceProgramsResponse {
    std::vector<DeviceProgram> programs;  // in the cloud's order
};

// The cloud's answer to a call it refused with 401.
struct AuthorizeError {
    std::string message;
};

Result<DeviceProgram> decode_device_program(const common::json::Json& v);
Result<GetDeviceProgramsResponse> decode_programs_response(const common::json::Json& v);
Result<AuthorizeError> decode_authorize_error(const common::json::Json& v);

// The response body read strictly as JSON and handed to `decode`. The error
// says why it could not be: unreadable body, not JSON, or the wrong shape.
template <class Decode>
auto decode_json_body(const common::http::Response& r, Decode decode)
    -> decltype(decode(std::declval<const common::json::Json&>())) {
    if (r.body_error) return fail(*r.body_error);
    auto parsed = common::json::parse_strict(r.body);
    if (!parsed) return unexpected(std::move(parsed).error());
    return decode(*parsed);
}

// How the cloud's answer to a call is read, for the calls that tell a 200, a
// 401 and any other answer apart: the 200 body decoded with `decode` (a body
// that cannot be decoded is logged as "<code> - <name>. Could not decode
// <body_name> response body: <why>"); a 401 body read as the refusal and its
// message, or why it could not be read, logged at `refusal_level`; no answer
// and any other status handed to `unanswered` and `other`, which log as
// their call does. Every failure is `failure`.
struct CloudAnswer {
    std::string_view body_name;
    log::Level refusal_level;
    std::function<void()> unanswered;
    std::function<void(unsigned status)> other;
    std::string_view failure;
};
void log_undecodable(std::string_view body_name, std::string_view why);
void log_refusal(const common::http::Response& r, log::Level level);

template <class Decode>
auto read_cloud_answer(const Result<common::http::Response>& response, Decode decode, const CloudAnswer& how)
    -> decltype(decode(std::declval<const common::json::Json&>())) {
    if (!response) {
        how.unanswered();
        return fail(std::string(how.failure));
    }
    if (response->status == 200) {
        auto decoded = decode_json_body(*response, decode);
        if (decoded) return decoded;
        log_undecodable(how.body_name, decoded.error().message);
    } else if (response->status == 401) {
        log_refusal(*response, how.refusal_level);
    } else {
        how.other(response->status);
    }
    return fail(std::string(how.failure));
}

// A configuration and an HTTPS client. Build one per call:
// `AgentApi{source.load(), {}}` or AgentApi::fresh(source).
struct AgentApi {
    config::AgentConfig config;
    common::http::Client client;

    // The configuration read afresh from `source`, and a cloud client.
    static AgentApi fresh(const config::ConfigSource& source);

    // The base URL followed by `path`.
    std::string url(std::string_view path) const;
    // "Content-Type" and "Accept", both "application/json".
    common::http::Headers json_headers() const;
    // The JSON headers, then "Agent-Id" and "Agent-Secret". A missing agent id
    // or secret ends the process.
    common::http::Headers authenticated_headers() const;

    // An authenticated GET without a body, or POST with `body` (JSON text),
    // under call_timeout(), following no redirect.
    boost::asio::awaitable<Result<common::http::Response>> get_authenticated(std::string path) const;
    boost::asio::awaitable<Result<common::http::Response>> post_authenticated(std::string path, std::string body) const;

    // The device's programs, or a failure without detail (what went wrong is
    // logged).
    boost::asio::awaitable<Result<GetDeviceProgramsResponse>> get_device_programs() const;
};

}  // namespace velmora::parts::api
