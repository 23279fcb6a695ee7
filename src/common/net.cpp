#include "common/net.hpp"

#include "common/async.hpp"
#include "common/tls.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace velmora::common::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace urls = boost::urls;
using boost::system::error_code;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// A lookup thread without work for this long ends (but for the pool's first).
constexpr auto kLookupThreadIdle = std::chrono::seconds(30);

Resolved system_lookup(const std::string& host, std::uint16_t port) {
    // Asio's blocking resolve: getaddrinfo with Asio's flags and error codes,
    // as its asynchronous form would, but on the calling thread. The context
    // only carries the resolver's service and never runs; never destroyed,
    // as a lookup may still hang while the process ends.
    static auto* context = new asio::io_context;
    tcp::resolver resolver(*context);
    Resolved out;
    auto results = resolver.resolve(host, std::to_string(port), out.error);
    for (const auto& entry : results) out.endpoints.push_back(entry.endpoint());
    return out;
}

// One lookup in flight, shared by the pool thread that runs it and the
// coroutines that wait for it. Whichever side comes second finds the other
// gone: a waiter that gave up is no longer listed when the answer comes, and
// an answer nobody waits for is dropped with the last reference.
class Flight : public std::enable_shared_from_this<Flight> {
public:
    // Pool thread: hands the answer to every waiter.
    void finish(Resolved answer) {
        std::list<Waiter> done;
        {
            std::lock_guard lk(mu_);
            result_ = answer;
            done.swap(waiters_);
        }
        for (auto& w : done) complete(std::move(w), answer);
    }

    // Completes with the answer, or with operation_aborted when the caller's
    // cancellation slot fires first.
    asio::awaitable<Resolved> wait() {
        return asio::async_initiate<decltype(asio::use_awaitable), void(Resolved)>(
            [self = shared_from_this()](auto handler) { self->add(std::move(handler)); }, asio::use_awaitable);
    }

private:
    struct Waiter {
        std::uint64_t id;
        asio::any_completion_handler<void(Resolved)> handler;
        asio::any_io_executor work;  // keeps the waiter's context running
    };

    template <class Handler>
    void add(Handler h) {
        asio::any_io_executor work =
            asio::prefer(asio::get_associated_executor(h), asio::execution::outstanding_work.tracked);
        asio::any_completion_handler<void(Resolved)> handler(std::move(h));
        // Taken from the erased handler: erasing installs a cancellation
        // state of its own in the caller's slot, and this slot is its.
        auto slot = asio::get_associated_cancellation_slot(handler);
        std::unique_lock lk(mu_);
        if (result_) {
            Resolved answer = *result_;
            lk.unlock();
            complete(Waiter{0, std::move(handler), std::move(work)}, std::move(answer));
            return;
        }
        const auto id = ++next_id_;
        if (slot.is_connected())
            slot.assign([self = shared_from_this(), id](asio::cancellation_type) { self->drop(id); });
        waiters_.push_back(Waiter{id, std::move(handler), std::move(work)});
    }

    void drop(std::uint64_t id) {
        std::optional<Waiter> gone;
        {
            std::lock_guard lk(mu_);
            for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
                if (it->id != id) continue;
                gone.emplace(std::move(*it));
                waiters_.erase(it);
                break;
            }
        }
        if (gone) complete(std::move(*gone), Resolved{asio::error::operation_aborted, {}});
    }

    // Never resumes the waiter on the calling thread: it runs on its own executor.
    static void complete(Waiter w, Resolved answer) {
        auto ex = w.work;
        asio::post(
            ex, [w = std::move(w), answer = std::move(answer)]() mutable { std::move(w.handler)(std::move(answer)); });
    }

    std::mutex mu_;
    std::optional<Resolved> result_;
    // A list: erasing from its middle assigns no element, and moving Asio
    // 1.81's erased handler by assignment recurses without end.
    std::list<Waiter> waiters_;
    std::uint64_t next_id_ = 0;
};

}  // namespace

struct Resolver::Impl {
    Lookup lookup;
    std::mutex mu;
    std::map<std::pair<std::string, std::uint16_t>, std::shared_ptr<Flight>> flying;
};

Resolver::Resolver(std::size_t threads, Lookup lookup)
    : impl_(std::make_shared<Impl>()), pool_(threads, kLookupThreadIdle) {
    if (!lookup) lookup = system_lookup;
    impl_->lookup = std::move(lookup);
}

Resolver::~Resolver() = default;

Resolver& Resolver::shared() {
    // Never destroyed: a lookup may still hang while the process ends.
    static auto* resolver = new Resolver(4);
    return *resolver;
}

asio::awaitable<Resolved> Resolver::lookup(std::string host, std::uint16_t port, Clock::time_point deadline) {
    error_code ec;
    const auto address = asio::ip::make_address(host, ec);
    if (!ec) co_return Resolved{{}, {tcp::endpoint(address, port)}};

    std::shared_ptr<Flight> flight;
    bool start = false;
    {
        std::lock_guard lk(impl_->mu);
        auto& slot = impl_->flying[{host, port}];
        if (!slot) {
            slot = std::make_shared<Flight>();
            start = true;
        }
        flight = slot;
    }
    if (start) {
        pool_.post([impl = impl_, flight, host, port] {
            Resolved answer;
            try {
                answer = impl->lookup(host, port);
            } catch (...) {
                // An exception must not end a pool thread.
                answer = Resolved{asio::error::no_recovery, {}};
            }
            {
                // Off the list first: a later caller starts a fresh lookup.
                std::lock_guard lk(impl->mu);
                auto it = impl->flying.find({host, port});
                if (it != impl->flying.end() && it->second == flight) impl->flying.erase(it);
            }
            flight->finish(std::move(answer));
        });
    }

    // The wait and its deadline run on a strand of their own, so that the
    // deadline's cancellation never races the wait's set-up.
    auto strand = common::new_strand(co_await asio::this_coro::executor);
    auto body = [flight, deadline]() -> asio::awaitable<Resolved> {
        auto wait = flight->wait();
        auto timed = with_timeout(std::move(wait), deadline - Clock::now());
        auto answer = co_await std::move(timed);
        if (!answer) co_return Resolved{beast::error::timeout, {}};
        co_return std::move(*answer);
    };
    auto op = common::run_on_strand(strand, body());
    co_return co_await std::move(op);
}

Result<Endpoint> parse_endpoint(std::string_view url, Protocol protocol) {
    auto parsed = urls::parse_uri(url);
    if (!parsed) return fail(protocol == Protocol::Http ? "invalid URL" : "invalid WebSocket URL");
    return parse_endpoint(*parsed, protocol);
}

Result<Endpoint> parse_endpoint(const urls::url_view& u, Protocol protocol) {
    const bool http = protocol == Protocol::Http;
    const std::string_view noun = http ? "URL" : "WebSocket URL";
    const auto plain = http ? urls::scheme::http : urls::scheme::ws;
    const auto secure = http ? urls::scheme::https : urls::scheme::wss;
    Endpoint e;
    if (u.scheme_id() == secure) e.tls = true;
    else if (u.scheme_id() != plain) return fail(fmt::format("unsupported {} scheme", noun));
    if (!u.has_authority() || u.encoded_host().empty()) return fail(fmt::format("{} without a host", noun));
    e.host = u.host_address();
    const std::uint16_t default_port = e.tls ? 443 : 80;
    e.port = u.has_port() && !u.port().empty() ? u.port_number() : default_port;
    if (e.port == 0) return fail(fmt::format("invalid port in {}", noun));
    e.host_header = std::string(u.encoded_host());
    if (e.port != default_port) e.host_header += ":" + std::to_string(e.port);
    e.target = std::string(u.encoded_target());
    if (e.target.empty() || e.target.front() != '/') e.target.insert(0, "/");
    const std::string_view scheme = http ? (e.tls ? "https" : "http") : (e.tls ? "wss" : "ws");
    e.origin = fmt::format("{}://{}:{}", scheme, std::string(u.encoded_host()), e.port);
    return e;
}

std::string describe(const error_code& ec) {
    if (ec == beast::error::timeout || ec == asio::error::operation_aborted) return "timed out";
    return ec.message();
}

asio::awaitable<Result<std::vector<tcp::endpoint>>> resolve(const Endpoint& at, Clock::time_point deadline,
                                                            Resolver& resolver) {
    auto answer = co_await resolver.lookup(at.host, at.port, deadline);
    // getaddrinfo never succeeds empty-handed; a substituted lookup might.
    if (!answer.error && answer.endpoints.empty()) answer.error = asio::error::host_not_found;
    if (answer.error) co_return fail(fmt::format("could not resolve {}: {}", at.origin, describe(answer.error)));
    co_return std::move(answer.endpoints);
}

asio::awaitable<Result<void>> connect_tcp(TcpStream& stream, const Endpoint& at,
                                          const std::vector<tcp::endpoint>& addresses, Clock::time_point deadline) {
    stream.expires_at(deadline);
    auto [ec, chosen] = co_await stream.async_connect(addresses, use_tuple);
    (void)chosen;
    if (ec) co_return fail(fmt::format("could not connect to {}: {}", at.origin, describe(ec)));
    co_return Result<void>{};
}

asio::awaitable<Result<void>> tls_handshake(TlsStream& stream, const Endpoint& at, Clock::time_point deadline) {
    if (auto ok = tls::prepare_session(stream.native_handle(), at.host); !ok)
        co_return fail(fmt::format("TLS setup for {} failed: {}", at.origin, ok.error().message));
    beast::get_lowest_layer(stream).expires_at(deadline);
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::client, use_tuple);
    if (ec) {
        std::string why = describe(ec);
        if (auto v = tls::verify_failure(stream.native_handle()); !v.empty()) why += " (" + v + ")";
        co_return fail(fmt::format("TLS handshake with {} failed: {}", at.origin, why));
    }
    co_return Result<void>{};
}

asio::awaitable<Result<void>> connect(TcpStream& stream, const Endpoint& at, Clock::time_point deadline,
                                      Resolver& resolver) {
    auto addresses = co_await resolve(at, deadline, resolver);
    if (!addresses) co_return unexpected(std::move(addresses).error());
    co_return co_await connect_tcp(stream, at, *addresses, deadline);
}

asio::awaitable<Result<void>> connect(TlsStream& stream, const Endpoint& at, Clock::time_point deadline,
                                      Resolver& resolver) {
    auto connecting = connect(stream.next_layer(), at, deadline, resolver);
    if (auto ok = co_await std::move(connecting); !ok) co_return ok;
    co_return co_await tls_handshake(stream, at, deadline);
}

}  // namespace velmora::common::net
