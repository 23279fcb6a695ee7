#include "parts/solvane/forward.hpp"

#include "common/base64.hpp"
#include "common/log.hpp"
#include "common/net.hpp"
#include "common/tls.hpp"
#include "parts/tunnel/wire_text.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <exception>
#include <variant>

namespace velmora::parts::solvane {
namespace {

namespace asio = boost::asio;
namespace http = common::http;
namespace base64 = common::base64;
using tunnel::printable;

constexpr log::Target kLog{"velmora::parts::solvane"};

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
    return out;
}

// RFC 9110 token characters: what a method or a header name may hold.
bool is_tchar(char c) {
    constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           extra.find(c) != std::string_view::npos;
}

bool is_token(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_tchar); }

bool is_control(char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
}

// The characters outside ASCII whose upper case is ASCII; every other one
// upper-cases to a character outside ASCII, which no method token may hold.
struct AsciiUpper {
    char32_t from;
    std::string_view to;
};
constexpr std::array<AsciiUpper, 10> kAsciiUppers{{
    {U'\u00DF', "SS"},  // sharp s
    {U'\u0131', "I"},   // dotless i
    {U'\u017F', "S"},   // long s
    {U'\uFB00', "FF"},  // ligatures
    {U'\uFB01', "FI"},
    {U'\uFB02', "FL"},
    {U'\uFB03', "FFI"},
    {U'\uFB04', "FFL"},
    {U'\uFB05', "ST"},
    {U'\uFB06', "ST"},
}};

// The code point that starts at s[i] (well-formed UTF-8, as JSON text is),
// advancing i past it.
char32_t next_code_point(std::string_view s, std::size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    const std::size_t len = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
    if (i + len > s.size()) {
        i = s.size();
        return 0xFFFD;
    }
    char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += len;
    return cp;
}

// Builds the reply's producer message as the response body arrives: the
// body is Base64-encoded for the JSON and the JSON again for the message,
// piece by piece straight into the message text, so that neither the body
// nor its JSON is ever held whole. Stops as soon as the reply could no longer
// fit in kMaxWrappedReply. Before each read it takes room in the budget for
// what the read may add.
class ReplyBuilder final : public http::BodyPacer {
public:
    ReplyBuilder(std::string request_id, ByteBudget::Lease& held)
        : id_(std::move(request_id)), held_(held), body_b64_(scratch_) {}

    Result<void> head(const http::ResponseHead& h) {
        for (const auto& name : h.skipped)
            kLog.debug("Solvane tunnel: skipped response header {} for {}", printable(name), printable(id_));
        got_head_ = true;
        status_ = h.status;
        auto gathered = reply_headers(h.headers);
        // The reply's JSON with an empty body, `"body":""}` at its end: every
        // byte read adds only to the body.
        Response skeleton{id_, static_cast<std::uint16_t>(status_), std::move(gathered.headers),
                          std::move(gathered.pairs), std::string()};
        json_open_ = to_json(TunnelMessage(std::move(skeleton)));
        json_without_body_ = json_open_.size();
        json_open_.resize(json_open_.size() - 2);
        if (const auto length = http::find_header(h.headers, "content-length")) {
            std::size_t n = 0;
            const auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
            if (ec == std::errc() && end == length->data() + length->size()) content_length_ = n;
        }
        base_ = held_.bytes();
        held_.start_reply();
        return {};
    }

    asio::awaitable<void> before_read() override {
        // Room for the whole message when its length is known, else for
        // what one more read can add.
        std::size_t need = size() + kReadRoom;
        if (content_length_)
            need = std::max(size(), wrapped_size(json_without_body_ + (*content_length_ + 2) / 3 * 4, id_));
        const std::size_t room = base_ + std::min(need, kMaxWrappedReply);
        // Most reads find room at once: no wait is set up for them.
        if (held_.try_grow(room)) co_return;
        auto op = held_.grow(room);
        co_await std::move(op);
    }

    Result<void> data(std::string_view piece) {
        read_ += piece.size();
        const std::size_t json = json_without_body_ + (read_ + 2) / 3 * 4;
        if (wrapped_size(json, id_) > kMaxWrappedReply) {
            too_large_ = wrapped_size(json, id_);
            return fail("the response is too large");
        }
        if (!message_) {
            // Allocated once at its final size when the length is known.
            std::optional<std::size_t> final_json;
            if (content_length_ &&
                wrapped_size(json_without_body_ + (*content_length_ + 2) / 3 * 4, id_) <= kMaxWrappedReply)
                final_json = json_without_body_ + (*content_length_ + 2) / 3 * 4;
            message_.emplace(id_, final_json);
            message_->add(json_open_);
            json_open_ = std::string();
        }
        body_b64_.add(piece);
        message_->add(scratch_);
        scratch_.clear();
        if (base_ + size() > held_.bytes()) held_.set(base_ + size());
        return {};
    }

    bool got_head() const { return got_head_; }
    std::optional<std::size_t> too_large() const { return too_large_; }

    // The reply is given up: what it built is let go.
    void discard() {
        message_.reset();
        scratch_ = std::string();
        json_open_ = std::string();
        held_.end_reply();
    }

    // The reply's producer message; the lease then holds just that.
    std::string finish() {
        std::string text;
        if (read_ == 0) {
            // No body: the JSON's `"body":"` becomes `"body":null}`.
            json_open_.pop_back();
            json_open_ += "null}";
            ProducerMessageWriter out(id_, json_open_.size());
            out.add(json_open_);
            text = std::move(out).finish();
            json_open_ = std::string();
        } else {
            body_b64_.finish();
            message_->add(scratch_);
            message_->add(R"("})");
            text = std::move(*message_).finish();
            message_.reset();
        }
        scratch_ = std::string();
        held_.end_reply();
        held_.set(text.size());
        return text;
    }

private:
    // What one read may add to the message: 64 KiB of body, twice encoded.
    static constexpr std::size_t kReadRoom = 128 * 1024;

    std::size_t size() const { return message_ ? message_->size() : 0; }

    std::string id_;
    ByteBudget::Lease& held_;
    std::size_t base_ = 0;  // what the lease held when the answer came: the request's share
    bool got_head_ = false;
    unsigned status_ = 0;
    std::string json_open_;  // the JSON up to the body's opening quote
    std::size_t json_without_body_ = 0;
    std::optional<std::size_t> content_length_;
    std::size_t read_ = 0;
    std::string scratch_;  // the body's Base64 of the latest piece
    Base64Appender body_b64_;
    std::optional<ProducerMessageWriter> message_;
    std::optional<std::size_t> too_large_;
};

// Puts `reply` on the connection's queue, or hands it to the relay when that
// connection's writer has ended. False when it is lost.
asio::awaitable<bool> queue_reply(Outgoing reply, const OutboundSender& outbound, ReplyRelay* relay) {
    auto op = outbound.offer(reply);
    if (co_await std::move(op)) co_return true;
    if (relay == nullptr) co_return false;
    auto handing = relay->deliver(std::move(reply));
    co_await std::move(handing);
    co_return true;
}

Outgoing outgoing(std::string text, std::string id, ReplyPath& path) {
    path.held.set(text.size());
    return Outgoing{std::move(text), std::move(id), std::chrono::steady_clock::now(), std::move(path.held)};
}

asio::awaitable<void> send_too_large(std::size_t size, const std::string& id, const OutboundSender& outbound,
                                     ReplyPath& path) {
    kLog.error("Solvane tunnel: response too large ({} bytes, limit {}) for {}, sending 502", size, kMaxWrappedReply,
               printable(id));
    auto op = queue_reply(outgoing(wrap_for_pulsar(error_reply(id, 502), id), id, path), outbound, path.relay.get());
    co_await std::move(op);
}

// Queues the wrapped reply `text`, or the 502 that replaces one too large.
asio::awaitable<void> send_text(std::string text, const std::string& id, const OutboundSender& outbound,
                                ReplyPath& path) {
    if (text.size() > kMaxWrappedReply) {
        const std::size_t size = text.size();
        text = std::string();
        auto op = send_too_large(size, id, outbound, path);
        co_await std::move(op);
        co_return;
    }
    const std::size_t size = text.size();
    kLog.info("Solvane tunnel: sending response for {} ({} bytes)", printable(id), size);
    auto op = queue_reply(outgoing(std::move(text), id, path), outbound, path.relay.get());
    const bool queued = co_await std::move(op);
    if (!queued) kLog.error("Solvane tunnel: failed to send response for {}: {}", printable(id), "channel closed");
    else kLog.info("Solvane tunnel: response sent for {} ({} bytes)", printable(id), size);
}

asio::awaitable<void> send_reply(Response reply, const OutboundSender& outbound, ReplyPath& path) {
    const std::string id = reply.request_id;
    std::string text = wrap_for_pulsar(TunnelMessage(std::move(reply)), id);
    auto op = send_text(std::move(text), id, outbound, path);
    co_await std::move(op);
}

}  // namespace

Result<std::shared_ptr<const ForwardingClient>> build_forwarding_client(ForwardingOptions options) {
    try {
        // Names of forwarded requests are looked up on threads of their own:
        // targets that users name, hung or slow, must never hold up the
        // lookups of the agent's own cloud calls. Never destroyed, as a
        // lookup may still hang while the process ends.
        static auto* resolver = new common::net::Resolver(4);
        common::http::Client http(common::tls::client_context(), *resolver);
        return std::shared_ptr<const ForwardingClient>(
            std::make_shared<ForwardingClient>(ForwardingClient{std::move(http), options}));
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

std::string target_url(std::string_view forward_url, std::string_view path) {
    while (!forward_url.empty() && forward_url.back() == '/') forward_url.remove_suffix(1);
    std::string url(forward_url);
    url += path;
    return url;
}

std::optional<std::string> http_method(std::string_view method) {
    std::string upper;
    upper.reserve(method.size());
    for (std::size_t i = 0; i < method.size();) {
        const char32_t cp = next_code_point(method, i);
        if (cp < 0x80) {
            const auto c = static_cast<char>(cp);
            upper += c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
            continue;
        }
        const auto* hit =
            std::find_if(kAsciiUppers.begin(), kAsciiUppers.end(), [cp](const AsciiUpper& u) { return u.from == cp; });
        if (hit == kAsciiUppers.end()) return std::nullopt;
        upper += hit->to;
    }
    if (!is_token(upper)) return std::nullopt;
    return upper;
}

Result<void> check_forwardable(std::string_view url, std::string_view path, const http::Headers& headers) {
    if (std::any_of(url.begin(), url.end(), is_control)) return fail("the target URL holds a control character");
    if (!path.empty() && path.front() != '/') return fail("the path does not begin with \"/\"");
    const auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return fail("the target URL is not a valid URL");
    const auto scheme = lower(parsed->scheme());
    if (scheme != "http" && scheme != "https") return fail("the target URL is not an http or https URL");
    if (!parsed->has_authority() || parsed->host().empty()) return fail("the target URL names no host");
    for (const auto& h : headers) {
        if (!is_token(h.name)) return fail("invalid header name");
        if (std::any_of(h.value.begin(), h.value.end(), [](char c) { return c != '\t' && is_control(c); }))
            return fail(fmt::format("invalid value for header \"{}\"", h.name));
    }
    return {};
}

http::Headers forwarded_headers(const std::map<std::string, std::string>& headers) {
    http::Headers out;
    for (const auto& [name, value] : headers) {
        const auto n = lower(name);
        if (n == "host" || n == "connection" || n == "keep-alive" || n == "transfer-encoding") continue;
        out.push_back({name, value});
    }
    return out;
}

std::string loggable_url(std::string_view url) {
    const auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return "(not a valid URL)";
    std::string out(parsed->scheme());
    out += "://";
    out += parsed->encoded_host_and_port();
    out += parsed->encoded_path();
    return out;
}

ReplyHeaders reply_headers(const http::Headers& received) {
    // Names in order of first appearance, each with its values in order.
    std::vector<std::pair<std::string, std::vector<const std::string*>>> groups;
    for (const auto& h : received) {
        const bool visible = std::all_of(h.value.begin(), h.value.end(), [](char c) {
            const auto b = static_cast<unsigned char>(c);
            return c == '\t' || (b >= 0x20 && b <= 0x7E);
        });
        if (!visible) continue;
        auto name = lower(h.name);
        auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == name; });
        if (it == groups.end()) it = groups.insert(groups.end(), {std::move(name), {}});
        it->second.push_back(&h.value);
    }
    ReplyHeaders out;
    for (const auto& [name, values] : groups) {
        for (const auto* v : values) {
            out.headers[name] = *v;
            out.pairs.emplace_back(name, *v);
        }
    }
    return out;
}

Response error_reply(std::string request_id, std::uint16_t status) {
    return Response{std::move(request_id), status, {}, {}, std::nullopt};
}

namespace {

// The request to send, or the error reply that answers it at once. A plain
// function, so that its locals stay out of the coroutine frames (the g++ 12 rule on large frames, README).
std::variant<http::Request, Response> prepare(Request& request) {
    const std::string& id = request.request_id;
    const std::string url = target_url(request.forward_url, request.path);
    if (log::enabled(kLog.name, log::Level::Debug))
        kLog.debug("Solvane tunnel: forwarding {} {} (request_id={})", printable(request.method),
                   printable(loggable_url(url)), printable(id));

    auto method = http_method(request.method);
    if (!method) return error_reply(id, 400);
    http::Request out{std::move(*method), url, forwarded_headers(request.headers), std::nullopt};
    if (request.body) {
        auto body = base64::decode_to_string(*request.body, base64::kStandard);
        if (!body) {
            kLog.warn("Solvane tunnel: bad body encoding for {}: {}", printable(id), body.error().message);
            return error_reply(id, 400);
        }
        out.body = std::move(*body);
        request.body.reset();
    }
    // Nothing that could smuggle a request or reach another host is sent.
    if (auto ok = check_forwardable(url, request.path, out.headers); !ok) {
        kLog.error("Solvane tunnel: forward failed for {}: {}", printable(id), ok.error().message);
        return error_reply(id, 502);
    }
    return out;
}

// Sends `request` and queues the reply.
asio::awaitable<void> forward(std::string id, http::Request request, std::shared_ptr<const ForwardingClient> client,
                              const OutboundSender& outbound, ReplyPath& path) {
    ReplyBuilder builder(id, path.held);
    http::StreamOptions options;
    options.setup_timeout = client->options.setup_timeout;
    options.idle_timeout = client->options.idle_timeout;
    options.total_timeout = client->options.total_timeout;
    options.max_redirects = 0;
    options.skip_control_values = true;
    options.pacer = &builder;
    // A request's task that runs on a strand (the tunnel gives each one of
    // its own) has its exchange run there, without a hand-over.
    const auto ex = co_await asio::this_coro::executor;
    options.on_callers_strand = ex.target<asio::strand<asio::io_context::executor_type>>() != nullptr;
    http::BodySink sink;
    sink.on_head = [&builder](const http::ResponseHead& h) { return builder.head(h); };
    sink.on_data = [&builder](std::string_view piece) { return builder.data(piece); };
    auto op = client->http.stream(std::move(request), options, std::move(sink));
    auto done = co_await std::move(op);
    if (done) {
        kLog.debug("Solvane tunnel: response {} for request_id={}", done->status, printable(id));
        auto sending = send_text(builder.finish(), id, outbound, path);
        co_await std::move(sending);
        co_return;
    }
    if (builder.too_large()) {
        builder.discard();
        auto sending = send_too_large(*builder.too_large(), id, outbound, path);
        co_await std::move(sending);
        co_return;
    }
    if (!builder.got_head())
        kLog.error("Solvane tunnel: forward failed for {}: {}", printable(id), done.error().message);
    else kLog.error("Solvane tunnel: failed to read response body for {}: {}", printable(id), done.error().message);
    if (builder.got_head()) builder.discard();
    auto sending = send_reply(error_reply(id, 502), outbound, path);
    co_await std::move(sending);
}

}  // namespace

asio::awaitable<void> handle_forwarded_request(Request request, std::shared_ptr<const ForwardingClient> client,
                                               OutboundSender outbound, ReplyPath path) {
    auto prepared = prepare(request);
    if (auto* reply = std::get_if<Response>(&prepared)) {
        auto op = send_reply(std::move(*reply), outbound, path);
        co_await std::move(op);
        co_return;
    }
    auto op = forward(std::move(request.request_id), std::move(std::get<http::Request>(prepared)), std::move(client),
                      outbound, path);
    co_await std::move(op);
}

}  // namespace velmora::parts::solvane
