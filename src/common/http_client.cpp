#include "common/http_client.hpp"

#include "common/async.hpp"
#include "common/http_pool.hpp"
#include "common/log.hpp"
#include "common/net.hpp"
#include "common/tls.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <limits>

namespace velmora::common::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace urls = boost::urls;

constexpr log::Target kLog{log::kHttpClientTarget};
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kChunk = 64 * 1024;
// The most read ahead of the parser: a response head, a chunk header and a
// trailer must fit. Beast bounds a head itself, but neither a chunk's
// extension nor a trailer, which a server could send without end.
constexpr std::size_t kMaxBuffered = 64 * 1024;
// What one read of a response head asks for at least.
constexpr std::size_t kHeadRead = 4096;

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// RFC 9110 token characters: what a method or a header name may hold.
bool is_token(std::string_view s) {
    constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
    return !s.empty() && std::all_of(s.begin(), s.end(), [&](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || extra.find(c) != std::string_view::npos;
    });
}

// A value that cannot end the header line early or smuggle another one in.
bool is_field_value(std::string_view s) {
    return std::none_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// Where one request goes, and its URL for resolving a relative redirect.
struct Target {
    net::Endpoint at;
    urls::url url;
};

Result<Target> parse_target(std::string_view text) {
    auto parsed = urls::parse_uri(text);
    if (!parsed) return fail("invalid URL");
    auto at = net::parse_endpoint(*parsed, net::Protocol::Http);
    if (!at) return unexpected(std::move(at).error());
    Target t{std::move(*at), {}};
    t.url = *parsed;
    t.url.remove_fragment();
    return t;
}

Result<void> check_request(const Request& r) {
    if (!is_token(r.method)) return fail("invalid request method");
    for (const auto& h : r.headers) {
        // Names of bad headers are shown; values never are.
        if (!is_token(h.name)) return fail("invalid header name");
        if (!is_field_value(h.value)) return fail(fmt::format("invalid value for header \"{}\"", h.name));
    }
    return {};
}

bhttp::request<bhttp::string_body> build_message(const Request& r, const net::Endpoint& t) {
    bhttp::request<bhttp::string_body> msg;
    msg.version(11);
    msg.method_string(r.method);
    msg.target(t.target);
    if (!find_header(r.headers, "Host")) msg.insert("Host", t.host_header);
    for (const auto& h : r.headers) {
        // The client frames the body itself; a caller's framing header could
        // disagree with it and split the stream.
        if (iequals(h.name, "Content-Length") || iequals(h.name, "Transfer-Encoding")) continue;
        msg.insert(h.name, h.value);
    }
    const bool sends_length =
        r.body || iequals(r.method, "POST") || iequals(r.method, "PUT") || iequals(r.method, "PATCH");
    if (r.body) msg.body() = *r.body;
    if (sends_length) msg.insert("Content-Length", std::to_string(msg.body().size()));
    return msg;
}

// Deadlines of one exchange: an optional total one, and a limit per step.
struct Budget {
    std::optional<Clock::time_point> total;
    Clock::duration setup;
    Clock::duration idle;

    Clock::time_point cap(Clock::duration step) const {
        const auto now = Clock::now();
        const auto step_end = step >= Clock::time_point::max() - now ? Clock::time_point::max() : now + step;
        return total ? std::min(*total, step_end) : step_end;
    }
    Clock::time_point setup_deadline() const { return cap(setup); }
    Clock::time_point idle_deadline() const { return cap(idle); }
};

// How a request fared on its connection, for the pool.
struct Delivery {
    bool nothing_sent = false;  // it failed before a byte of it was written
    bool reusable = false;      // a whole answer came, and the connection may stay open
};

// What one connection brought back.
struct HopOutcome {
    ResponseHead head;
    std::optional<std::string> location;  // set when this answer is a redirect to follow
    std::optional<std::string> body_error;
};

// A control character that the parser refuses in a header value; line ends
// are left to the parser, which refuses them as framing.
bool is_refused_control(char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && c != '\t' && c != '\r' && c != '\n') || b == 0x7F;
}

// Takes out of `head` (a status line and header lines, each ending in CRLF)
// every header whose value holds a refused control character, with its
// continuation lines; appends each name to `skipped`.
std::string without_control_values(std::string_view head, std::vector<std::string>& skipped) {
    std::vector<std::string_view> lines;
    for (std::size_t at = 0; at < head.size();) {
        const auto end = head.find("\r\n", at);
        const std::size_t next = end == std::string_view::npos ? head.size() : end + 2;
        lines.push_back(head.substr(at, next - at));
        at = next;
    }
    std::string out;
    out.reserve(head.size());
    for (std::size_t i = 0; i < lines.size();) {
        std::size_t j = i + 1;  // past the header's continuation lines
        while (i > 0 && j < lines.size() && (lines[j].front() == ' ' || lines[j].front() == '\t')) ++j;
        const auto colon = lines[i].find(':');
        bool refused = false;
        if (i > 0 && colon != std::string_view::npos) {
            for (std::size_t k = i; k < j && !refused; ++k) {
                const auto value = k == i ? lines[k].substr(colon + 1) : lines[k];
                refused = std::any_of(value.begin(), value.end(), is_refused_control);
            }
        }
        if (refused) skipped.emplace_back(lines[i].substr(0, colon));
        else
            for (std::size_t k = i; k < j; ++k) out += lines[k];
        i = j;
    }
    return out;
}

bool is_interim(unsigned status) { return status >= 100 && status < 200 && status != 101; }

bool is_redirect(unsigned status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

class Exchange {
public:
    Exchange(std::shared_ptr<asio::ssl::context> tls, net::Resolver& resolver, Budget budget, unsigned max_redirects,
             std::optional<std::uint64_t> max_body, BodySink& sink, bool skip_control_values, BodyPacer* pacer,
             ConnectionPool* pool, std::shared_ptr<ConnectionPool::Connection> reused)
        : tls_(std::move(tls)),
          resolver_(resolver),
          budget_(budget),
          max_redirects_(max_redirects),
          max_body_(max_body),
          sink_(sink),
          skip_control_values_(skip_control_values),
          pacer_(pacer),
          pool_(pool),
          reused_(std::move(reused)) {}

    asio::awaitable<Result<HopOutcome>> run(Request request) {
        if (auto ok = check_request(request); !ok) co_return unexpected(ok.error());
        auto target = parse_target(request.url);
        if (!target) co_return unexpected(target.error());
        for (unsigned redirects = 0;; ++redirects) {
            auto out = co_await hop(request, *target, max_redirects_ > 0);
            if (!out || !out->location) co_return out;
            if (redirects == max_redirects_)
                co_return fail(fmt::format("too many redirects, the last from {}", target->at.origin));
            auto next = follow(request, *target, out->head.status, *out->location);
            if (!next) co_return unexpected(next.error());
            target = std::move(next);
        }
    }

private:
    // Points `request` at the redirect's destination. 303, and 301/302 after a
    // POST, continue as a GET without the body, as browsers do; credentials do
    // not travel to another origin.
    Result<Target> follow(Request& request, const Target& from, unsigned status, std::string_view location) {
        auto ref = urls::parse_uri_reference(location);
        if (!ref) return fail(fmt::format("invalid redirect location from {}", from.at.origin));
        urls::url dest;
        if (!urls::resolve(from.url, *ref, dest))
            return fail(fmt::format("invalid redirect location from {}", from.at.origin));
        auto next = parse_target(dest.buffer());
        if (!next) return fail(fmt::format("redirect from {}: {}", from.at.origin, next.error().message));
        if (from.at.tls && !next->at.tls)
            return fail(fmt::format("refused a redirect from {} to plain http", from.at.origin));
        const bool to_get = status == 303 ? !iequals(request.method, "HEAD")
                                          : (status == 301 || status == 302) && iequals(request.method, "POST");
        auto drop = [&request](auto pred) {
            std::erase_if(request.headers, [&](const Header& h) { return pred(h.name); });
        };
        if (to_get) {
            request.method = "GET";
            request.body.reset();
            drop([](std::string_view n) { return iequals(n, "Content-Type") || iequals(n, "Content-Encoding"); });
        }
        if (next->at.origin != from.at.origin) {
            drop([](std::string_view n) {
                return iequals(n, "Authorization") || iequals(n, "Cookie") || iequals(n, "Proxy-Authorization") ||
                       iequals(n, "Host");
            });
        }
        request.url = dest.buffer();
        return next;
    }

    asio::awaitable<Result<HopOutcome>> hop(const Request& request, const Target& target, bool may_redirect) {
        if (pool_) co_return co_await pooled_hop(request, target, may_redirect);
        const net::Endpoint& t = target.at;
        auto ex = co_await asio::this_coro::executor;
        auto resolving = net::resolve(t, budget_.setup_deadline(), resolver_);
        auto addresses = co_await std::move(resolving);
        if (!addresses) co_return unexpected(std::move(addresses).error());
        if (!t.tls) {
            net::TcpStream tcp_stream(ex);
            auto connecting = net::connect_tcp(tcp_stream, t, *addresses, budget_.setup_deadline());
            if (auto ok = co_await std::move(connecting); !ok) co_return unexpected(ok.error());
            co_return co_await talk(tcp_stream, request, t, may_redirect);
        }
        net::TlsStream tls_stream(ex, *tls_);
        auto connecting = net::connect_tcp(tls_stream.next_layer(), t, *addresses, budget_.setup_deadline());
        if (auto ok = co_await std::move(connecting); !ok) co_return unexpected(ok.error());
        auto handshake = net::tls_handshake(tls_stream, t, budget_.setup_deadline());
        if (auto ok = co_await std::move(handshake); !ok) co_return unexpected(ok.error());
        co_return co_await talk(tls_stream, request, t, may_redirect);
    }

    // The hop on a kept-alive connection: the idle one that the exchange was
    // given (the first hop only; it runs on that connection's strand), or a
    // new one, which goes back to the pool after a whole answer.
    asio::awaitable<Result<HopOutcome>> pooled_hop(const Request& request, const Target& target, bool may_redirect) {
        const net::Endpoint& t = target.at;
        auto ex = co_await asio::this_coro::executor;
        const auto key = ConnectionPool::key(t, tls_.get(), ex);
        auto conn = std::exchange(reused_, nullptr);
        if (conn) {
            conn->stop_waiting();
            // Closed by the server while idle: nothing was sent on it yet.
            if (conn->key != key || !conn->still_open()) {
                conn->close();
                conn.reset();
            }
        }
        for (bool retried = false;; retried = true) {
            const bool reused = conn != nullptr;
            if (!conn) {
                auto opened = co_await open(t, key, ex);
                if (!opened) co_return unexpected(std::move(opened).error());
                conn = std::move(*opened);
            }
            Delivery delivery;
            Result<HopOutcome> out = fail("");
            if (conn->tls) out = co_await talk(*conn->tls, request, t, may_redirect, &delivery);
            else out = co_await talk(*conn->tcp, request, t, may_redirect, &delivery);
            // The server closed it as the request began: no byte of it left.
            if (!out && reused && delivery.nothing_sent && !retried) {
                conn->close();
                conn.reset();
                continue;
            }
            if (out && delivery.reusable) {
                (conn->tls ? conn->tls->next_layer() : *conn->tcp).expires_never();
                pool_->put(conn);
            } else {
                conn->close();
            }
            co_return out;
        }
    }

    asio::awaitable<Result<std::shared_ptr<ConnectionPool::Connection>>> open(const net::Endpoint& t,
                                                                              const std::string& key,
                                                                              asio::any_io_executor ex) {
        auto resolving = net::resolve(t, budget_.setup_deadline(), resolver_);
        auto addresses = co_await std::move(resolving);
        if (!addresses) co_return unexpected(std::move(addresses).error());
        auto conn = std::make_shared<ConnectionPool::Connection>(ex, key, t.tls ? tls_.get() : nullptr);
        auto& tcp_stream = conn->tls ? conn->tls->next_layer() : *conn->tcp;
        auto connecting = net::connect_tcp(tcp_stream, t, *addresses, budget_.setup_deadline());
        if (auto ok = co_await std::move(connecting); !ok) co_return unexpected(ok.error());
        if (conn->tls) {
            auto handshake = net::tls_handshake(*conn->tls, t, budget_.setup_deadline());
            if (auto ok = co_await std::move(handshake); !ok) co_return unexpected(ok.error());
        }
        co_return conn;
    }

    template <class Stream>
    asio::awaitable<Result<HopOutcome>> talk(Stream& stream, const Request& request, const net::Endpoint& t,
                                             bool may_redirect, Delivery* delivery = nullptr) {
        auto& lowest = beast::get_lowest_layer(stream);
        {
            auto msg = build_message(request, t);
            lowest.expires_at(budget_.setup_deadline());
            auto [wec, n] = co_await bhttp::async_write(stream, msg, use_tuple);
            if (wec) {
                if (delivery) delivery->nothing_sent = n == 0;
                co_return fail(fmt::format("sending the request to {} failed: {}", t.origin, net::describe(wec)));
            }
        }

        beast::flat_buffer buffer(kMaxBuffered);
        std::optional<bhttp::response_parser<bhttp::buffer_body>> parser;
        boost::system::error_code rec;
        std::vector<std::string> skipped;
        // Interim answers (100 Continue and the like; 101 is final) may come
        // before the final one: each is read whole and passed over.
        do {
            parser.emplace();
            parser->body_limit(max_body_.value_or(std::numeric_limits<std::uint64_t>::max()));
            if (iequals(request.method, "HEAD")) parser->skip(true);
            lowest.expires_at(budget_.idle_deadline());
            skipped.clear();
            if (skip_control_values_) {
                rec = co_await filter_head(stream, buffer, skipped);
                if (rec) break;
            }
            auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, *parser, use_tuple);
            (void)n;
            rec = ec;
        } while (!rec && is_interim(parser->get().result_int()));
        // A Content-Length over the limit is refused with the head already read.
        const bool too_long = rec == bhttp::error::body_limit && parser->is_header_done();
        if (rec && !too_long)
            co_return fail(fmt::format("reading the response from {} failed: {}", t.origin, net::describe(rec)));

        HopOutcome out;
        const auto& res = parser->get();
        out.head.status = res.result_int();
        for (const auto& f : res) out.head.headers.push_back({std::string(f.name_string()), std::string(f.value())});
        out.head.skipped = std::move(skipped);
        if (may_redirect && is_redirect(out.head.status)) {
            if (auto loc = find_header(out.head.headers, "Location")) {
                // The redirect's own body is of no use: the connection is dropped.
                out.location = std::string(*loc);
                co_return out;
            }
        }
        const auto limit_error = [&] {
            return fmt::format("the response body from {} is larger than {} bytes", t.origin, *max_body_);
        };
        if (too_long) {
            out.body_error = limit_error();
            co_return out;
        }

        if (sink_.on_head) {
            if (auto ok = sink_.on_head(out.head); !ok) {
                out.body_error = ok.error().message;
                co_return out;
            }
        }
        // No larger than the body when its length is known, and not filled
        // beforehand: a small answer costs no large allocation.
        const std::size_t chunk_size =
            static_cast<std::size_t>(std::clamp<std::uint64_t>(parser->content_length().value_or(kChunk), 1, kChunk));
        const auto chunk = std::make_unique_for_overwrite<char[]>(chunk_size);
        while (!parser->is_done()) {
            if (pacer_ != nullptr) co_await pacer_->before_read();
            parser->get().body().data = chunk.get();
            parser->get().body().size = chunk_size;
            lowest.expires_at(budget_.idle_deadline());
            auto [bec, m] = co_await bhttp::async_read_some(stream, buffer, *parser, use_tuple);
            (void)m;
            const std::size_t got = chunk_size - parser->get().body().size;
            if (got > 0) {
                if (auto ok = sink_.on_data(std::string_view(chunk.get(), got)); !ok) {
                    out.body_error = ok.error().message;
                    co_return out;
                }
            }
            if (bec == bhttp::error::need_buffer) continue;
            if (bec == bhttp::error::body_limit) {
                out.body_error = limit_error();
                co_return out;
            }
            if (bec) {
                out.body_error =
                    fmt::format("reading the response body from {} failed: {}", t.origin, net::describe(bec));
                co_return out;
            }
        }
        // Bytes beyond the answer are no answer to anything: such a
        // connection is not used again.
        if (delivery) delivery->reusable = parser->get().keep_alive() && buffer.size() == 0;
        co_return out;
    }

    // Reads until `buffer` holds a whole response head, then takes out the
    // headers whose values the parser would refuse. A head too large for the
    // buffer, or the end of the stream, is left for the parser to name.
    template <class Stream>
    asio::awaitable<boost::system::error_code> filter_head(Stream& stream, beast::flat_buffer& buffer,
                                                           std::vector<std::string>& skipped) {
        for (;;) {
            const std::string_view data(static_cast<const char*>(buffer.data().data()), buffer.size());
            if (const auto end = data.find("\r\n\r\n"); end != std::string_view::npos) {
                // The usual head holds no refused character: nothing to take out.
                const auto head = data.substr(0, end + 2);
                if (std::none_of(head.begin(), head.end(), is_refused_control)) co_return boost::system::error_code{};
                std::string kept = without_control_values(data.substr(0, end + 2), skipped);
                if (kept.size() == end + 2) co_return boost::system::error_code{};
                kept += data.substr(end + 2);
                buffer.consume(buffer.size());
                const auto into = buffer.prepare(kept.size());
                std::memcpy(into.data(), kept.data(), kept.size());
                buffer.commit(kept.size());
                co_return boost::system::error_code{};
            }
            if (buffer.size() >= buffer.max_size()) co_return boost::system::error_code{};
            // Reads of a few KiB, as the parser's own: a head is small.
            const std::size_t room = std::min(buffer.max_size() - buffer.size(),
                                              std::max<std::size_t>(kHeadRead, buffer.capacity() - buffer.size()));
            auto [ec, n] = co_await stream.async_read_some(buffer.prepare(room), use_tuple);
            buffer.commit(n);
            if (ec == beast::error::timeout) co_return ec;
            if (ec) co_return boost::system::error_code{};
        }
    }

    std::shared_ptr<asio::ssl::context> tls_;
    net::Resolver& resolver_;
    Budget budget_;
    unsigned max_redirects_;
    std::optional<std::uint64_t> max_body_;
    BodySink& sink_;
    bool skip_control_values_;
    BodyPacer* pacer_;
    ConnectionPool* pool_;
    std::shared_ptr<ConnectionPool::Connection> reused_;
};

// Runs one exchange on a strand of its own, or on the strand of the idle
// connection it takes from `pool`: the stream's timers and the coroutine then
// never run at the same time on a multi-threaded runtime.
asio::awaitable<Result<HopOutcome>> run_exchange(std::shared_ptr<asio::ssl::context> tls, net::Resolver& resolver,
                                                 Request request, Budget budget, unsigned max_redirects,
                                                 std::optional<std::uint64_t> max_body, BodySink& sink,
                                                 bool skip_control_values, BodyPacer* pacer, ConnectionPool* pool,
                                                 bool on_callers_strand = false) {
    if (on_callers_strand && pool == nullptr) {
        const std::string method = request.method;
        Exchange exchange(std::move(tls), resolver, budget, max_redirects, max_body, sink, skip_control_values, pacer,
                          nullptr, nullptr);
        auto op = exchange.run(std::move(request));
        auto out = co_await std::move(op);
        if (!out) kLog.debug("{} failed: {}", method, out.error().message);
        co_return out;
    }
    const auto ex = co_await asio::this_coro::executor;
    std::shared_ptr<ConnectionPool::Connection> reused;
    if (pool) {
        if (auto target = parse_target(request.url))
            reused = pool->take(ConnectionPool::key(target->at, tls.get(), ex));
    }
    const asio::any_io_executor strand = reused ? reused->executor : new_strand(ex);
    const std::string method = request.method;
    auto body = [&]() -> asio::awaitable<std::optional<Result<HopOutcome>>> {
        Exchange exchange(std::move(tls), resolver, budget, max_redirects, max_body, sink, skip_control_values, pacer,
                          pool, std::move(reused));
        co_return co_await exchange.run(std::move(request));
    };
    auto op = run_on_strand(strand, body());
    auto out = co_await std::move(op);
    if (!out->has_value()) kLog.debug("{} failed: {}", method, out->error().message);
    co_return std::move(*out);
}

}  // namespace

std::string status_text(unsigned status) {
    return fmt::format("{} {}", status,
                       std::string_view(beast::http::obsolete_reason(beast::http::int_to_status(status))));
}

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
    for (const auto& h : headers)
        if (iequals(h.name, name)) return std::string_view(h.value);
    return std::nullopt;
}

Client::Client() : Client(tls::client_context()) {}

Client::Client(std::shared_ptr<asio::ssl::context> tls) : Client(std::move(tls), net::Resolver::shared()) {}

Client::Client(std::shared_ptr<asio::ssl::context> tls, net::Resolver& resolver)
    : tls_(std::move(tls)), resolver_(&resolver) {}

Client::Client(std::shared_ptr<asio::ssl::context> tls, net::Resolver& resolver, std::shared_ptr<ConnectionPool> pool)
    : tls_(std::move(tls)), resolver_(&resolver), pool_(std::move(pool)) {}

asio::awaitable<Result<Response>> Client::send(Request request, Options options) const {
    Response response;
    BodySink sink;
    sink.on_data = [&response](std::string_view piece) -> Result<void> {
        response.body.append(piece);
        return {};
    };
    const Budget budget{Clock::now() + options.timeout, options.timeout, options.timeout};
    auto out = co_await run_exchange(tls_, *resolver_, std::move(request), budget, options.max_redirects,
                                     options.max_body, sink, false, nullptr, pool_.get());
    if (!out) co_return unexpected(std::move(out).error());
    response.status = out->head.status;
    response.headers = std::move(out->head.headers);
    if (out->body_error) {
        response.body.clear();
        response.body_error = std::move(out->body_error);
    }
    co_return response;
}

asio::awaitable<Result<ResponseHead>> Client::stream(Request request, StreamOptions options, BodySink sink) const {
    std::optional<Clock::time_point> total;
    if (options.total_timeout) total = Clock::now() + *options.total_timeout;
    const Budget budget{total, options.setup_timeout, options.idle_timeout};
    auto out =
        co_await run_exchange(tls_, *resolver_, std::move(request), budget, options.max_redirects, options.max_body,
                              sink, options.skip_control_values, options.pacer, pool_.get(), options.on_callers_strand);
    if (!out) co_return unexpected(std::move(out).error());
    if (out->body_error) co_return fail(std::move(*out->body_error));
    co_return std::move(out->head);
}

}  // namespace velmora::common::http
