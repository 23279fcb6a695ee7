/*
 * Carries the calls to the cloud API: it builds the client, the address and the headers, sends the
 * request under a deadline and decodes the answer. A call starts from a freshly loaded
 * configuration and a client that takes the pool set at that moment. That pool is the one piece of
 * shared mutable state here, guarded by a mutex. The device programs call shows the whole path,
 * from an authenticated GET through read_cloud_answer to a decoded record or a logged failure.
 */
#include "parts/api/agent_api.hpp"

#include "common/json_record.hpp"
#include "common/log.hpp"
#include "parts/errors.hpp"
#include "parts/settings.hpp"

#include "common/tls.hpp"
#include "common/net.hpp"

#include <mutex>

// The records of the programs answer; unknown keys are ignored.
namespace velmora::common::json {

template <>
struct RecordLayout<parts::api::DeviceProgram> {
    using R = parts::api::DeviceProgram;
    static constexpr std::string_view name = "program";
    // "hardRealtime" is the one field marked Defaulted; its member starts out false.
    static constexpr auto fields =
        std::make_tuple(Field<R, std::string>{"id", &R::id}, Field<R, std::string>{"name", &R::name},
                        Field<R, bool>{"hardRealtime", &R::hard_realtime, Presence::Defaulted});
};

template <>
struct RecordLayout<parts::api::GetDeviceProgramsResponse> {
    using R = parts::api::GetDeviceProgramsResponse;
    static constexpr std::string_view name = "response";
    static constexpr auto fields =
        std::make_tuple(Field<R, std::vector<parts::api::DeviceProgram>>{"programs", &R::programs});
};

}  // namespace velmora::common::json

namespace velmora::parts::api {
namespace {

namespace http = common::http;
namespace json = common::json;
using errors::ErrorCode;

constexpr log::Target kLog{"velmora::parts::api"};

// Guards the shared pointer itself, not the pool it points to.
std::mutex cloud_pool_mu;
std::shared_ptr<http::ConnectionPool>& cloud_pool() {
    // Allocated once and not deleted, so calls still running during static destruction find a
    // valid pointer. Being function-local, it also exists on first use, whatever the
    // initialisation order.
    static auto* pool = new std::shared_ptr<http::ConnectionPool>();  // outlives every call
    return *pool;
}

}  // namespace

void use_cloud_connections(std::shared_ptr<http::ConnectionPool> pool) {
    std::lock_guard lk(cloud_pool_mu);
    // Replaces the pool for clients built from now on; the reference to the previous one is
    // dropped while the lock is held.
    cloud_pool() = std::move(pool);
}

http::Client cloud_client() {
    std::shared_ptr<http::ConnectionPool> pool;
    {
        // The lock covers only the copy of the pointer. The copy keeps the pool alive even if
        // another thread replaces it before the client is built.
        std::lock_guard lk(cloud_pool_mu);
        pool = cloud_pool();
    }
    return http::Client(common::tls::client_context(), common::net::Resolver::shared(), std::move(pool));
}

// Read from the settings at each call, with 60 seconds when none is set.
http::Clock::duration call_timeout() { return settings::current().call_timeout.value_or(kCallTimeout); }

Result<DeviceProgram> decode_device_program(const json::Json& v) { return json::read_record<DeviceProgram>(v); }

Result<GetDeviceProgramsResponse> decode_programs_response(const json::Json& v) {
    return json::read_record<GetDeviceProgramsResponse>(v);
}

Result<AuthorizeError> decode_authorize_error(const json::Json& v) {
    // The shape is checked before the key is looked up, so a non-object answer gets its own error.
    if (auto ok = json::expect_object(v, "response"); !ok) return unexpected(ok.error());
    auto message = json::required_string(v, "message");
    if (!message) return unexpected(message.error());
    return AuthorizeError{std::move(*message)};
}

AgentApi AgentApi::fresh(const config::ConfigSource& source) { return AgentApi{source.load(), cloud_client()}; }

// Plain joining with no separator added: the path must bring its leading slash, as
// "/agent/authenticated/programs" does.
std::string AgentApi::url(std::string_view path) const { return config.api_base_url() + std::string(path); }

http::Headers AgentApi::json_headers() const {
    return {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
}

http::Headers AgentApi::authenticated_headers() const {
    auto h = json_headers();
    h.push_back({"Agent-Id", config.get_agent_id()});
    h.push_back({"Agent-Secret", config.get_agent_secret()});
    return h;
}

// The path is taken by value so that the coroutine owns it. The AgentApi is used through `this`
// and must live until the awaited call ends.
boost::asio::awaitable<Result<http::Response>> AgentApi::get_authenticated(std::string path) const {
    http::Options options;
    options.timeout = call_timeout();
    // Named before the co_await (the g++ 12 rule, README).
    http::Request request{"GET", url(path), authenticated_headers(), std::nullopt};
    co_return co_await client.send(std::move(request), options);
}

boost::asio::awaitable<Result<http::Response>> AgentApi::post_authenticated(std::string path, std::string body) const {
    http::Options options;
    options.timeout = call_timeout();
    // The body is moved into the request, which owns it while the call is suspended.
    http::Request request{"POST", url(path), authenticated_headers(), std::move(body)};
    co_return co_await client.send(std::move(request), options);
}

void log_undecodable(std::string_view body_name, std::string_view why) {
    kLog.error("{} - {}. Could not decode {} response body: {}", errors::code(ErrorCode::UnknownAuthenticationError),
               ErrorCode::UnknownAuthenticationError, body_name, why);
}

// The caller picks the level because a 401 matters more to some calls than to others; a body that
// cannot be decoded is logged at that same level.
void log_refusal(const http::Response& r, log::Level level) {
    auto refusal = decode_json_body(r, decode_authorize_error);
    if (refusal) kLog.log(level, "Error: {}", refusal->message);
    else kLog.log(level, "Error: 401 with an undecodable body: {}", refusal.error().message);
}

boost::asio::awaitable<Result<GetDeviceProgramsResponse>> AgentApi::get_device_programs() const {
    std::string path = "/agent/authenticated/programs";
    auto response = co_await get_authenticated(std::move(path));
    auto log_unknown = [] { kLog.error("Error: {}", errors::coded(ErrorCode::UnknownAuthenticationError)); };
    // No answer and an unexpected status, such as 500, log the same line; the status number is
    // dropped.
    const CloudAnswer how{"programs", log::Level::Error, log_unknown, [&](unsigned) { log_unknown(); },
                          "could not get the device programs"};
    co_return read_cloud_answer(response, decode_programs_response, how);
}

}  // namespace velmora::parts::api
