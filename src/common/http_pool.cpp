/*
 * Keeps finished connections for reuse, listed under a string key and guarded by one mutex. put()
 * lists a connection and starts two waits on it, one on its timer and one on its socket; take()
 * hands the newest one back. The lists hold only weak references: it is the handlers of the
 * pending waits that keep an idle connection alive. Those handlers reach the lists through a weak
 * pointer to the shared State, so they may finish after the pool is gone.
 */
#include "common/http_pool.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <fmt/format.h>

#include <cerrno>
#include <deque>
#include <map>
#include <mutex>
#include <sys/socket.h>
#include <utility>

namespace velmora::common::http {
namespace {

namespace asio = boost::asio;

struct Idle {
    std::weak_ptr<ConnectionPool::Connection> connection;
    std::uint64_t generation = 0;
};

}  // namespace

struct ConnectionPool::State {
    PoolOptions options;
    std::mutex mu;
    std::map<std::string, std::deque<Idle>, std::less<>> idle;  // oldest first
    // Raised by each put() under the mutex, so a number names one idle period in the whole pool.
    // If a connection is listed as 5, taken, and listed again as 8, a late handler of period 5
    // finds no match and leaves it alone.
    std::uint64_t generations = 0;

    // Takes `c` out if it is still idle in the period `generation`.
    bool remove(const Connection& c, std::uint64_t generation) {
        std::lock_guard lk(mu);
        auto it = idle.find(c.key);
        if (it == idle.end()) return false;
        auto& list = it->second;
        for (auto e = list.begin(); e != list.end(); ++e) {
            if (e->generation != generation) continue;
            if (e->connection.lock().get() != &c) return false;
            list.erase(e);
            if (list.empty()) idle.erase(it);
            return true;
        }
        return false;
    }
};

// Exactly one of `tls` and `tcp` is filled, which socket() relies on.
ConnectionPool::Connection::Connection(asio::any_io_executor strand, std::string destination,
                                       asio::ssl::context* tls_context)
    : executor(std::move(strand)), key(std::move(destination)), idle_timer(executor) {
    if (tls_context) tls.emplace(executor, *tls_context);
    else tcp.emplace(executor);
}

net::tcp::socket& ConnectionPool::Connection::socket() { return tls ? tls->next_layer().socket() : tcp->socket(); }

void ConnectionPool::Connection::stop_waiting() {
    idle_timer.cancel();
    boost::system::error_code ignored;
    socket().cancel(ignored);
}

// Peeks without blocking or consuming. Only "would block" counts as open: 0 means the peer closed,
// and a waiting byte is data nobody asked for. Under TLS this sees the raw bytes below the
// encryption.
bool ConnectionPool::Connection::still_open() {
    auto& s = socket();
    if (!s.is_open()) return false;
    char byte;
    const auto n = ::recv(s.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

void ConnectionPool::Connection::close() {
    idle_timer.cancel();
    boost::system::error_code ignored;
    socket().shutdown(net::tcp::socket::shutdown_both, ignored);
    socket().close(ignored);
}

ConnectionPool::ConnectionPool(PoolOptions options) : state_(std::make_shared<State>()) { state_->options = options; }

ConnectionPool::~ConnectionPool() {
    std::map<std::string, std::deque<Idle>, std::less<>> idle;
    {
        std::lock_guard lk(state_->mu);
        idle.swap(state_->idle);
    }
    // Each close is posted to the connection's own executor, where its wait handlers run too; the
    // captured pointer keeps it alive until then.
    for (auto& [key, list] : idle) {
        for (auto& e : list) {
            if (auto c = e.connection.lock()) asio::post(c->executor, [c] { c->close(); });
        }
    }
}

// The runtime's address is part of the key, so a connection is reused only on the execution
// context it was made on. For a plain endpoint the TLS part is null, whatever context is passed.
std::string ConnectionPool::key(const net::Endpoint& at, const asio::ssl::context* tls,
                                const asio::any_io_executor& executor) {
    const auto& runtime = asio::query(executor, asio::execution::context);
    return fmt::format("{} {} {}", at.origin, static_cast<const void*>(at.tls ? tls : nullptr),
                       static_cast<const void*>(&runtime));
}

std::shared_ptr<ConnectionPool::Connection> ConnectionPool::take(const std::string& key) {
    std::lock_guard lk(state_->mu);
    auto it = state_->idle.find(key);
    if (it == state_->idle.end()) return nullptr;
    auto& list = it->second;
    std::shared_ptr<Connection> c;
    // Newest first, passing over entries whose connection no longer exists. The waits are still
    // pending on return; stop_waiting() cancels them.
    while (!c && !list.empty()) {
        c = list.back().connection.lock();
        list.pop_back();
    }
    if (list.empty()) state_->idle.erase(it);
    return c;
}

void ConnectionPool::put(const std::shared_ptr<Connection>& c) {
    std::shared_ptr<Connection> evicted;
    std::uint64_t generation = 0;
    {
        std::lock_guard lk(state_->mu);
        auto& list = state_->idle[c->key];
        // Connections of a runtime that is gone have left nothing behind.
        std::erase_if(list, [](const Idle& e) { return e.connection.expired(); });
        generation = ++state_->generations;
        c->generation = generation;
        list.push_back({c, generation});
        // The oldest go first: with max_idle 2 and A, B listed, adding C closes A. With max_idle 0
        // the new connection itself is evicted.
        while (list.size() > state_->options.max_idle) {
            evicted = list.front().connection.lock();
            list.pop_front();
            if (evicted) asio::post(evicted->executor, [evicted] { evicted->close(); });
        }
    }

    // Either wait ends the idle period: the time is up, or the server closed
    // the connection or sent something unasked. A wait cancelled because the
    // connection was taken finds it gone from the list and leaves it alone.
    struct Expire {
        std::shared_ptr<Connection> c;
        std::uint64_t generation;
        std::weak_ptr<State> pool;
        bool watches_socket;

        void operator()(const boost::system::error_code& ec) const {
            if (ec == asio::error::operation_aborted) return;
            // The socket's readiness can be told after the bytes that made it
            // readable were read by the answer before: with nothing to read
            // and the connection not closed, it is watched again.
            if (watches_socket && !ec && c->still_open()) {
                c->socket().async_wait(net::tcp::socket::wait_read, asio::bind_executor(c->executor, *this));
                return;
            }
            // Whoever removes the entry owns the closing, so a failed removal means the connection
            // was taken or evicted. With the pool gone there is no list to ask, and it is closed
            // directly.
            auto state = pool.lock();
            if (state && !state->remove(*c, generation)) return;
            c->close();
        }
    };
    c->idle_timer.expires_after(state_->options.idle_timeout);
    c->idle_timer.async_wait(asio::bind_executor(c->executor, Expire{c, generation, state_, false}));
    c->socket().async_wait(net::tcp::socket::wait_read,
                           asio::bind_executor(c->executor, Expire{c, generation, state_, true}));
}

}  // namespace velmora::common::http
