#include "web_server/web_server.hpp"

#include "web_server/connection.hpp"

#include "common/async.hpp"
#include "common/log.hpp"
#include "common/task.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

namespace velmora::web_server {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr log::Target kLog{"velmora::web_server"};

std::string shown(const tcp::endpoint& ep) { return fmt::format("{}:{}", ep.address().to_string(), ep.port()); }

}  // namespace

WebServer::WebServer(tcp::endpoint listen, ServerHandles handles, Limits limits)
    : listen_(std::move(listen)), handles_(std::move(handles)), limits_(limits) {}

std::shared_ptr<WebServer> WebServer::create(std::uint16_t port, ServerHandles handles) {
    return std::make_shared<WebServer>(tcp::endpoint(asio::ip::address_v4::any(), port), std::move(handles));
}

void WebServer::bind(asio::any_io_executor ex) {
    executor_ = ex;
    strand_.emplace(asio::make_strand(ex));
    acceptor_.emplace(*strand_);
    capacity_.emplace(*strand_);
    boost::system::error_code ec;
    auto failed = [&](std::string_view step) {
        acceptor_.reset();
        return std::runtime_error(fmt::format("error {} {}: {}", step, shown(listen_), ec.message()));
    };
    acceptor_->open(listen_.protocol(), ec);
    if (ec) throw failed("opening a socket for");
    acceptor_->set_option(tcp::acceptor::reuse_address(true), ec);
    if (ec) throw failed("setting SO_REUSEADDR on");
    acceptor_->bind(listen_, ec);
    if (ec) throw failed("binding to");
    acceptor_->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) throw failed("listening on");
}

std::uint16_t WebServer::port() const {
    if (!acceptor_) return 0;
    boost::system::error_code ec;
    const auto ep = acceptor_->local_endpoint(ec);
    return ec ? 0 : ep.port();
}

asio::awaitable<void> WebServer::start() {
    // The task holds the server for as long as it runs.
    return serve(shared_from_this());
}

asio::awaitable<void> WebServer::serve(std::shared_ptr<WebServer> self) {
    if (!self->acceptor_) self->bind(co_await asio::this_coro::executor);
    // The loop runs on the server's strand, where the connections' slots and
    // the capacity timer live.
    auto loop = self->accept_loop();
    co_await common::run_on_strand(*self->strand_, std::move(loop));
}

void WebServer::wake() {
    asio::post(*strand_, [self = shared_from_this()] { self->capacity_->cancel(); });
}

void WebServer::connection_ended(const std::shared_ptr<Slot>& slot) {
    asio::post(*strand_, [self = shared_from_this(), slot] {
        self->slots_.remove(slot);
        --self->active_;
        self->capacity_->cancel();
    });
}

std::size_t WebServer::connections_from(const asio::ip::address& peer) const {
    return static_cast<std::size_t>(
        std::count_if(slots_.begin(), slots_.end(), [&](const auto& slot) { return slot->peer() == peer; }));
}

asio::awaitable<void> WebServer::make_room() {
    const auto tuple = asio::as_tuple(asio::use_awaitable);
    while (active_.load() >= limits_.max_connections) {
        // The oldest connection that waits for its next request gives way;
        // when none does, the newcomer waits for one that ends or goes idle.
        for (const auto& slot : slots_)
            if (slot->evict()) break;
        capacity_->expires_at(asio::steady_timer::time_point::max());
        co_await capacity_->async_wait(tuple);
    }
}

asio::awaitable<void> WebServer::accept_loop() {
    const auto tuple = asio::as_tuple(asio::use_awaitable);
    const auto self = shared_from_this();
    const std::weak_ptr<WebServer> weak = self;
    for (;;) {
        // Each connection runs on a strand of its own.
        const asio::any_io_executor connection_strand = asio::make_strand(executor_);
        auto [ec, socket] = co_await acceptor_->async_accept(connection_strand, tuple);
        if (ec) {
            // Out of descriptors, say: a pause, never a busy loop, and never the end.
            kLog.error("Web server error: {}", ec.message());
            co_await common::sleep_for(limits_.accept_retry);
            continue;
        }
        // A client gone already, or one with all its connections in use:
        // closed at once (the socket goes out of scope).
        boost::system::error_code peer_error;
        const auto peer = socket.remote_endpoint(peer_error).address();
        if (peer_error || connections_from(peer) >= limits_.max_per_peer) continue;
        co_await make_room();
        auto slot = std::make_shared<Slot>(peer, [weak] {
            if (const auto server = weak.lock()) server->wake();
        });
        slots_.push_back(slot);
        ++active_;
        auto serve = [](std::shared_ptr<WebServer> server, std::shared_ptr<Slot> held,
                        tcp::socket s) -> asio::awaitable<void> {
            // The count goes down however the connection ends.
            struct Ended {
                std::shared_ptr<WebServer> server;
                std::shared_ptr<Slot> slot;
                ~Ended() { server->connection_ended(slot); }
            } ended{server, held};
            co_await serve_connection(std::move(s), server->handles_, server->limits_, std::move(held));
        };
        common::spawn(connection_strand, "web server connection", serve(self, std::move(slot), std::move(socket)));
    }
}

}  // namespace velmora::web_server
