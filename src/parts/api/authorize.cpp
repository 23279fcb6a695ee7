#include "parts/api/authorize.hpp"

#include "common/async.hpp"
#include "common/log.hpp"
#include "parts/api/operating_system.hpp"
#include "parts/capabilities.hpp"
#include "parts/constants.hpp"
#include "parts/errors.hpp"
#include "parts/system_info.hpp"
#include "parts/terminal_identity.hpp"

#include <fmt/format.h>

#include <atomic>

namespace velmora::parts::api {
namespace {

namespace http = common::http;
namespace json = common::json;
using errors::ErrorCode;

constexpr log::Target kLog{"velmora::parts::api"};

std::atomic<http::Clock::rep> g_timeout{http::Clock::duration(kAuthorizeTimeout).count()};

// The value under `key`: an object, or none when absent or null.
Result<const json::Json*> optional_object(const json::Json& obj, std::string_view key) {
    const auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return static_cast<const json::Json*>(nullptr);
    if (!it->is_object()) return fail(fmt::format("key \"{}\": expected an object, found {}", key, it->type_name()));
    return &*it;
}

Result<const json::Json*> required_object(const json::Json& obj, std::string_view key) {
    auto v = optional_object(obj, key);
    if (v && *v == nullptr) return fail(fmt::format("missing key \"{}\"", key));
    return v;
}

Result<CommandAndControlChannelResponse> decode_cc(const json::Json& v) {
    auto channel = json::required_string(v, "channel");
    if (!channel) return unexpected(channel.error());
    auto token = json::required_string(v, "token");
    if (!token) return unexpected(token.error());
    return CommandAndControlChannelResponse{std::move(*channel), std::move(*token)};
}

Result<SolvaneTunnelResponse> decode_solvane(const json::Json& v) {
    auto consumer = json::required_string(v, "consumerToken");
    if (!consumer) return unexpected(consumer.error());
    auto producer = json::required_string(v, "producerToken");
    if (!producer) return unexpected(producer.error());
    return SolvaneTunnelResponse{std::move(*consumer), std::move(*producer)};
}

Result<TerminalTunnelResponse> decode_terminal(const json::Json& v) {
    TerminalTunnelResponse t;
    for (auto [key, field] : {std::pair{"requestsChannel", &t.requests_channel},
                              std::pair{"responsesChannel", &t.responses_channel},
                              std::pair{"consumeWsUrl", &t.consume_ws_url},
                              std::pair{"produceWsUrl", &t.produce_ws_url}}) {
        auto value = json::optional_string(v, key);
        if (!value) return unexpected(value.error());
        *field = std::move(*value);
    }
    auto requests = json::required_string(v, "requestsToken");
    if (!requests) return unexpected(requests.error());
    auto responses = json::required_string(v, "responsesToken");
    if (!responses) return unexpected(responses.error());
    t.requests_token = std::move(*requests);
    t.responses_token = std::move(*responses);
    return t;
}

}  // namespace

void set_authorize_timeout(http::Clock::duration d) { g_timeout.store(d.count()); }

Result<AuthorizeResponse> decode_authorize_response(const json::Json& v) {
    if (auto ok = json::expect_object(v, "response"); !ok) return unexpected(ok.error());
    auto cc = required_object(v, "commandAndControlChannel");
    if (!cc) return unexpected(cc.error());
    auto solvane = required_object(v, "solvaneTunnel");
    if (!solvane) return unexpected(solvane.error());
    auto terminal = optional_object(v, "terminalTunnel");
    if (!terminal) return unexpected(terminal.error());

    AuthorizeResponse out;
    auto c = decode_cc(**cc);
    if (!c) return fail("commandAndControlChannel." + c.error().message);
    out.command_and_control_channel = std::move(*c);
    auto s = decode_solvane(**solvane);
    if (!s) return fail("solvaneTunnel." + s.error().message);
    out.solvane_tunnel = std::move(*s);
    if (*terminal != nullptr) {
        auto t = decode_terminal(**terminal);
        if (!t) return fail("terminalTunnel." + t.error().message);
        out.terminal_tunnel = std::move(*t);
    }
    return out;
}

std::string authorize_request_body(const config::AgentConfig& config) {
    const std::string_view os = get_operating_system_name();

    std::string device_info, kernel_config;
    if (auto uname = system_info::get_uname_info(); !uname) {
        kLog.debug("Error fetching uname info: {}", uname.error().message);
    } else {
        device_info = std::move(uname->first);
        if (auto kc = system_info::get_kernel_config(uname->second)) kernel_config = std::move(*kc);
        else kLog.debug("{}", kc.error().message);
    }

    // json::Json keeps its keys sorted by byte value: the wire order.
    json::Json body;
    body["agentId"] = config.get_agent_id();
    body["agentSecret"] = config.get_agent_secret();
    body["agentVersion"] = constants::kAgentVersion;
    body["operatingSystem"] = os;
    body["architecture"] = constants::kArchitecture;
    body["deviceInfo"] = std::move(device_info);
    body["kernelConfig"] = std::move(kernel_config);
    body["variant"] = capabilities::variant_label();
    body["capabilities"] = json::Json(capabilities::kCapabilityWords);
    if (auto key = terminal_identity::ensure_public_key_hex(config)) body["noisePublicKey"] = std::move(*key);
    return json::to_text(body);
}

namespace {

// The grants of the answer, or the failure with its log line. A plain
// function, so that its locals stay out of the coroutine frame of authorize:
// g++ 12 reports a false -Wmismatched-new-delete for an Asio 1.81 frame too
// large for Asio's recycling allocator.
Result<AuthorizeResponse> read_answer(const Result<http::Response>& response, const AgentApi& api) {
    auto failure = [] { return fail("authentication failed"); };
    if (!response) return failure();

    if (response->status == 200) {
        auto decoded = decode_json_body(*response, decode_authorize_response);
        if (decoded) return std::move(*decoded);
        kLog.error("{} - {}. Could not decode authenticate response body: {}",
                   errors::code(ErrorCode::UnknownAuthenticationError), ErrorCode::UnknownAuthenticationError,
                   decoded.error().message);
        return failure();
    }
    if (response->status == 401) {
        auto refusal = decode_json_body(*response, decode_authorize_error);
        if (refusal) kLog.debug("Error: {}", refusal->message);
        else kLog.debug("Error: 401 with an undecodable body: {}", refusal.error().message);
        return failure();
    }
    kLog.debug("Error: {}, {}. Dest: {}", response->status, errors::coded(ErrorCode::UnknownAuthenticationError),
               api.config.api_base_url());
    return failure();
}

}  // namespace

boost::asio::awaitable<Result<AuthorizeResponse>> authorize(const AgentApi& api) {
    // Runs `uname`, reads the kernel configuration and may write the key
    // pair: blocking work, done on the blocking pool. The callable owns
    // nothing and is a named local (the g++ 12 rule).
    auto describe = [&config = api.config] { return authorize_request_body(config); };
    auto describing = common::run_blocking(std::move(describe));
    std::string body = co_await std::move(describing);

    http::Options options;
    options.timeout = http::Clock::duration(g_timeout.load());
    http::Request request{"POST", api.url("/agent/authenticate"), api.json_headers(), std::move(body)};
    // Made in a statement of its own, then awaited: g++ 12 mishandles
    // class-type temporaries that live across a co_await.
    auto sending = api.client.send(std::move(request), options);
    auto response = co_await std::move(sending);
    co_return read_answer(response, api);
}

}  // namespace velmora::parts::api
