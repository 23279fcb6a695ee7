#include "common/websocket.hpp"

#include "common/async.hpp"
#include "common/log.hpp"
#include "common/task.hpp"
#include "common/net.hpp"
#include "common/tls.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include <deque>
#include <span>
#include <vector>

namespace velmora::common::ws {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bws = boost::beast::websocket;
using boost::system::error_code;
// The connection's strand.
using Strand = asio::any_io_executor;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The read buffer a connection keeps between messages. A larger message (the
// tunnels take up to 64 MiB) grows it for its own read only: it is given back
// once the message is taken, not held for the rest of the connection.
constexpr std::size_t kKeptReadBuffer = 64 * 1024;

}  // namespace

// What one open connection shares between its reader, its writers and its
// handle. Everything in it is touched on `strand` only.
class State : public std::enable_shared_from_this<State> {
public:
    State(Strand s, Limits l, Options o)
        : strand(std::move(s)),
          limits(l),
          options(o),
          waiter(strand),
          ready_waiter(strand),
          reader_wake(strand),
          write_timer(strand) {}
    virtual ~State() = default;

    enum class Write { Text, Ping, Close };

    // The connection's reader: runs until the connection ends, and never
    // throws.
    asio::awaitable<void> run_reader() {
        std::string failure;
        try {
            co_await read_loop();
            co_return;
        } catch (const std::exception& e) {
            failure = e.what();
            log_task_failure("WebSocket reader", std::current_exception());
        } catch (...) {
            failure = "unknown exception";
            log_task_failure("WebSocket reader", std::current_exception());
        }
        // Only a failure of the agent's own (memory, most likely) gets here.
        // With nothing reading, Pings would go unanswered and a Close unseen:
        // the connection ends, so that writers fail too.
        abort();
        stop(Event{Event::Kind::Error, "the reader failed: " + failure});
    }

    virtual asio::awaitable<void> read_loop() = 0;
    // Closes the TCP connection: every pending operation ends.
    virtual void abort() = 0;
    // The TCP socket's descriptor; -1 once the connection was closed here.
    virtual int tcp_handle() = 0;

    void push(Event e) {
        pending_bytes += e.data.size();
        events.push_back(std::move(e));
        waiter.cancel();
        ready_waiter.cancel();
    }

    // Until an event is queued or the reader has stopped; the event stays.
    asio::awaitable<void> wait_ready() {
        while (events.empty() && !stopped) {
            ready_waiter.expires_at(Clock::time_point::max());
            co_await ready_waiter.async_wait(use_tuple);
            auto cs = co_await asio::this_coro::cancellation_state;
            if (cs.cancelled() != asio::cancellation_type::none) co_return;
        }
    }

    // Either bound of the pending events is reached.
    bool full() const {
        return events.size() >= limits.max_pending_events || pending_bytes >= limits.max_pending_bytes;
    }

    asio::awaitable<std::optional<Event>> wait(std::optional<Clock::duration> max_wait) {
        if (events.empty() && !stopped) {
            if (max_wait) waiter.expires_after(*max_wait);
            else waiter.expires_at(Clock::time_point::max());
            // Ends on time-out, on a new event (push cancels it) or when the
            // caller is cancelled; the event itself stays queued until taken.
            co_await waiter.async_wait(use_tuple);
            auto cs = co_await asio::this_coro::cancellation_state;
            if (cs.cancelled() != asio::cancellation_type::none) co_return std::nullopt;
        }
        if (!events.empty()) {
            Event e = std::move(events.front());
            events.pop_front();
            pending_bytes -= e.data.size();
            reader_wake.cancel();
            co_return e;
        }
        if (stopped) co_return Event{Event::Kind::End, {}};
        co_return std::nullopt;
    }

    // Everything queued, once at least one event is there; empty when
    // `max_wait` passed first or the caller was cancelled.
    asio::awaitable<std::vector<Event>> wait_all(std::optional<Clock::duration> max_wait) {
        std::vector<Event> out;
        auto first = co_await wait(max_wait);
        if (!first) co_return out;
        out.push_back(std::move(*first));
        while (!events.empty()) {
            out.push_back(std::move(events.front()));
            events.pop_front();
        }
        pending_bytes = 0;
        co_return out;
    }

    // Writes one frame of `kind`; for Text, one message per element of
    // `texts`, in order, each within `timeout` of its start, until one fails.
    // One timer wait covers them all: it is re-armed only when it finds a
    // later frame under way. How many texts went out, and the error.
    asio::awaitable<Writer::Sent> write(Write kind, std::span<std::string> texts, Clock::duration timeout) {
        const auto gen = ++write_gen;
        timed_out = false;
        frame_started = Clock::now();
        watch_write(gen, timeout);
        writing = true;
        error_code ec;
        Writer::Sent sent;
        if (kind == Write::Text) {
            for (auto& text : texts) {
                frame_started = Clock::now();
                ec = co_await do_write(kind, text);
                if (ec) break;
                ++sent.count;
            }
        } else {
            std::string none;
            ec = co_await do_write(kind, none);
        }
        writing = false;
        write_timer.cancel();
        if (ec) sent.result = fail(timed_out ? std::string("timed out") : ec.message());
        co_return sent;
    }

    Strand strand;
    Limits limits;
    Options options;
    std::deque<Event> events;
    std::size_t pending_bytes = 0;    // of the events' data
    bool stopped = false;             // the reader has ended
    bool aborted = false;             // the TCP connection was closed here
    asio::steady_timer waiter;        // the consumer's wait for an event
    asio::steady_timer ready_waiter;  // waits of ReadWatch
    asio::steady_timer reader_wake;   // the reader's wait for room in `events`
    AsyncMutex read_mu, write_mu;

protected:
    virtual asio::awaitable<error_code> do_write(Write kind, std::string& text) = 0;

    void stop(Event last) {
        stopped = true;
        push(std::move(last));
    }

private:
    // Breaks the connection when the frame under way started `timeout` ago.
    void watch_write(std::uint64_t gen, Clock::duration timeout) {
        write_timer.expires_at(frame_started + timeout);
        write_timer.async_wait([weak = weak_from_this(), gen, timeout](error_code ec) {
            auto self = weak.lock();
            // A timer that fired as the write finished must not break the next one.
            if (ec || !self || self->write_gen != gen || !self->writing) return;
            if (Clock::now() < self->frame_started + timeout) {
                self->watch_write(gen, timeout);
                return;
            }
            self->timed_out = true;
            self->abort();
        });
    }

    asio::steady_timer write_timer;
    Clock::time_point frame_started;  // of the frame being written
    std::uint64_t write_gen = 0;
    bool writing = false;
    bool timed_out = false;
};

namespace {

template <class Next>
class StateFor final : public State {
public:
    template <class... A>
    StateFor(Strand s, Limits l, Options o, A&&... next_args) : State(s, l, o), ws(s, std::forward<A>(next_args)...) {}

    bws::stream<Next> ws;

    // Settings for the open connection; called once the upgrade is done.
    void opened() {
        beast::get_lowest_layer(ws).expires_never();
        // When the peer breaks the protocol, the read sends a Close and waits
        // for the peer's answer and its end of TCP: a peer that never answers
        // must not keep the reader (and so the connection) for ever.
        bws::stream_base::timeout closing{};
        closing.handshake_timeout = options.write_timeout;
        closing.idle_timeout = bws::stream_base::none();
        closing.keep_alive_pings = false;
        ws.set_option(closing);
        ws.read_message_max(limits.max_message);
        // Each message goes out as one frame, as queue gateways expect.
        ws.auto_fragment(false);
        ws.control_callback([this](bws::frame_type kind, beast::string_view payload) {
            // Close frames end the read; they are reported from there. One read
            // can meet any number of Pings and Pongs: beyond the limit they are
            // still answered, but not queued.
            if (full()) return;
            if (kind == bws::frame_type::ping) push(Event{Event::Kind::Ping, std::string(payload)});
            else if (kind == bws::frame_type::pong) push(Event{Event::Kind::Pong, std::string(payload)});
        });
    }

    asio::awaitable<void> read_loop() override {
        auto keep = shared_from_this();
        beast::flat_buffer buffer;
        for (;;) {
            while (full() && !aborted) {
                reader_wake.expires_at(Clock::time_point::max());
                co_await reader_wake.async_wait(use_tuple);
            }
            auto [ec, n] = co_await ws.async_read(buffer, use_tuple);
            (void)n;
            // After the peer's Close, a peer that ends TCP without ending TLS
            // first fails the teardown: the Close still counts.
            if (ec == bws::error::closed || (ec && peer_closed())) {
                const auto& why = ws.reason().reason;
                stop(Event{Event::Kind::Close, std::string(why.data(), why.size())});
                co_return;
            }
            if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated || aborted) {
                stop(Event{Event::Kind::End, {}});
                co_return;
            }
            if (ec) {
                stop(Event{Event::Kind::Error, ec.message()});
                co_return;
            }
            push(Event{ws.got_text() ? Event::Kind::Text : Event::Kind::Binary,
                       beast::buffers_to_string(buffer.data())});
            buffer.consume(buffer.size());
            if (buffer.capacity() > kKeptReadBuffer) buffer.shrink_to_fit();
        }
    }

    // A Close frame of the peer has been read.
    bool peer_closed() const { return ws.reason().code != bws::close_code::none; }

    int tcp_handle() override {
        auto& socket = beast::get_lowest_layer(ws).socket();
        return aborted || !socket.is_open() ? -1 : socket.native_handle();
    }

    void abort() override {
        aborted = true;
        error_code ignored;
        beast::get_lowest_layer(ws).socket().close(ignored);
        reader_wake.cancel();
    }

protected:
    asio::awaitable<error_code> do_write(Write kind, std::string& text) override {
        switch (kind) {
            case Write::Text: {
                ws.text(true);
                auto [ec, n] = co_await ws.async_write(asio::buffer(text), use_tuple);
                (void)n;
                co_return ec;
            }
            case Write::Ping: {
                const bws::ping_data empty;
                auto [ec] = co_await ws.async_ping(empty, use_tuple);
                co_return ec;
            }
            case Write::Close: {
                const bws::close_reason normal(bws::close_code::normal);
                auto [ec] = co_await ws.async_close(normal, use_tuple);
                // The peer answered; how it then ended TCP does not matter.
                if (ec && peer_closed()) co_return error_code{};
                co_return ec;
            }
        }
        co_return error_code{};
    }
};

using TlsNext = net::TlsStream;

// Resolution, TCP, TLS and the upgrade, all within `deadline`. Runs on the
// state's strand.
template <class Next>
asio::awaitable<Result<void>> open(StateFor<Next>& st, const net::Endpoint& t, Clock::time_point deadline) {
    auto connecting = net::connect(st.ws.next_layer(), t, deadline);
    if (auto ok = co_await std::move(connecting); !ok) co_return ok;

    auto& lowest = beast::get_lowest_layer(st.ws);
    // Only the headers the protocol needs: no User-Agent.
    st.ws.set_option(
        bws::stream_base::decorator([](bws::request_type& req) { req.erase(beast::http::field::user_agent); }));
    lowest.expires_at(deadline);
    bws::response_type res;
    auto [wec] = co_await st.ws.async_handshake(res, t.host_header, t.target, use_tuple);
    if (wec == bws::error::upgrade_declined)
        co_return fail(fmt::format("{} refused the WebSocket upgrade with status {}", t.origin, res.result_int()));
    if (wec) co_return fail(fmt::format("WebSocket upgrade with {} failed: {}", t.origin, net::describe(wec)));
    st.opened();
    co_return Result<void>{};
}

template <class Next, class... A>
asio::awaitable<Result<std::shared_ptr<State>>> open_state(Strand strand, Limits limits, Options options,
                                                           net::Endpoint t, A&... next_args) {
    auto st = std::make_shared<StateFor<Next>>(strand, limits, options, next_args...);
    const auto deadline = Clock::now() + options.connect_timeout;
    auto body = [st, t = std::move(t), deadline]() -> asio::awaitable<std::optional<Result<void>>> {
        co_return co_await open(*st, t, deadline);
    };
    auto op = common::run_on_strand(strand, body());
    auto opened = co_await std::move(op);
    if (!*opened) co_return unexpected(std::move(*opened).error());
    // The reader holds the connection's state until the connection ends.
    auto reader = [](std::shared_ptr<State> state) -> asio::awaitable<void> { co_await state->run_reader(); };
    common::spawn(strand, "WebSocket reader", reader(st));
    co_return std::shared_ptr<State>(st);
}

// Runs `f` (a coroutine body) on the connection's strand and waits for it.
template <class T, class F>
asio::awaitable<T> on_strand(const std::shared_ptr<State>& st, F f) {
    auto op = common::run_on_strand(st->strand, f());
    co_return co_await std::move(op);
}

}  // namespace

// The users' handle on one connection: closing the TCP connection when the
// last handle goes is its whole job.
class Connection {
public:
    explicit Connection(std::shared_ptr<State> s) : st(std::move(s)) {}
    ~Connection() {
        asio::post(st->strand, [s = st] { s->abort(); });
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    asio::awaitable<Writer::Sent> write(State::Write kind, std::vector<std::string> texts,
                                        std::optional<Clock::duration> timeout) {
        auto lock = co_await st->write_mu.lock();
        const auto limit = timeout.value_or(st->options.write_timeout);
        auto body = [s = st, kind, texts = std::move(texts), limit]() mutable -> asio::awaitable<Writer::Sent> {
            co_return co_await s->write(kind, texts, limit);
        };
        co_return co_await on_strand<Writer::Sent>(st, std::move(body));
    }

    asio::awaitable<std::optional<Event>> wait(std::optional<Clock::duration> max_wait) {
        auto lock = co_await st->read_mu.lock();
        auto body = [s = st, max_wait]() -> asio::awaitable<std::optional<Event>> {
            co_return co_await s->wait(max_wait);
        };
        co_return co_await on_strand<std::optional<Event>>(st, std::move(body));
    }

    asio::awaitable<std::vector<Event>> wait_all() {
        auto lock = co_await st->read_mu.lock();
        auto body = [s = st]() -> asio::awaitable<std::vector<Event>> { co_return co_await s->wait_all(std::nullopt); };
        co_return co_await on_strand<std::vector<Event>>(st, std::move(body));
    }

    std::shared_ptr<State> st;
};

asio::awaitable<std::optional<Event>> Reader::next_event(Clock::duration max_wait) {
    auto c = c_;
    co_return co_await c->wait(max_wait);
}

asio::awaitable<Event> Reader::next_event() {
    auto c = c_;
    for (;;) {
        auto e = co_await c->wait(std::nullopt);
        if (e) co_return std::move(*e);
    }
}

asio::awaitable<std::vector<Event>> Reader::next_events() {
    auto c = c_;
    for (;;) {
        auto events = co_await c->wait_all();
        if (!events.empty()) co_return events;
    }
}

namespace {
asio::awaitable<Result<void>> write_on(std::shared_ptr<Connection> c, State::Write kind, std::vector<std::string> texts,
                                       std::optional<Clock::duration> timeout = std::nullopt) {
    auto sent = co_await c->write(kind, std::move(texts), timeout);
    co_return std::move(sent.result);
}

std::vector<std::string> one_text(std::string text) {
    std::vector<std::string> texts;
    texts.push_back(std::move(text));
    return texts;
}
}  // namespace

asio::awaitable<Result<void>> Writer::send_text(std::string text) {
    return write_on(c_, State::Write::Text, one_text(std::move(text)));
}

asio::awaitable<Result<void>> Writer::send_text(std::string text, Clock::duration timeout) {
    return write_on(c_, State::Write::Text, one_text(std::move(text)), timeout);
}

asio::awaitable<Writer::Sent> Writer::send_texts(std::vector<std::string> texts) {
    auto c = c_;
    co_return co_await c->write(State::Write::Text, std::move(texts), std::nullopt);
}

asio::awaitable<Result<void>> Writer::ping() { return write_on(c_, State::Write::Ping, std::vector<std::string>()); }

asio::awaitable<Result<void>> Writer::close() { return write_on(c_, State::Write::Close, std::vector<std::string>()); }

asio::awaitable<Result<void>> WebSocket::with_tcp_handle(std::function<Result<void>(int fd)> fn) {
    auto c = writer_.c_;
    auto body = [s = c->st, fn = std::move(fn)]() -> asio::awaitable<Result<void>> {
        const int fd = s->tcp_handle();
        if (fd < 0) co_return fail("the connection is closed");
        co_return fn(fd);
    };
    co_return co_await on_strand<Result<void>>(c->st, std::move(body));
}

asio::awaitable<void> ReadWatch::wait() const {
    auto body = [s = st_]() -> asio::awaitable<bool> {
        co_await s->wait_ready();
        co_return true;
    };
    auto op = common::run_on_strand(st_->strand, body());
    (void)co_await std::move(op);
}

ReadWatch WebSocket::read_watch() const { return ReadWatch(reader_.c_->st); }

std::pair<Reader, Writer> WebSocket::split() && { return {std::move(reader_), std::move(writer_)}; }

asio::awaitable<Result<WebSocket>> WebSocket::connect(std::string url, Limits limits, Options options) {
    // A zero bound would stop the reader for good before its first read.
    if (limits.max_message == 0 || limits.max_pending_events == 0 || limits.max_pending_bytes == 0)
        co_return fail("invalid WebSocket limits");
    auto target = net::parse_endpoint(url, net::Protocol::WebSocket);
    if (!target) co_return unexpected(std::move(target).error());
    auto ex = co_await asio::this_coro::executor;
    Strand strand = common::new_strand(ex);
    Result<std::shared_ptr<State>> st = fail("");
    if (target->tls) {
        auto ctx = tls::client_context();
        st = co_await open_state<TlsNext>(strand, limits, options, std::move(*target), *ctx);
    } else {
        st = co_await open_state<net::TcpStream>(strand, limits, options, std::move(*target));
    }
    if (!st) co_return unexpected(std::move(st).error());
    co_return WebSocket(std::make_shared<Connection>(std::move(*st)));
}

}  // namespace velmora::common::ws
