/*
 * Plays a WebSocket gateway over TLS on a thread of its own. accept_loop gives each connection a
 * record in conns and a Session, then serve takes it through handshake, upgrade request and the
 * frame loop in talk, and cleans up after it. Replies and test-made frames share one queue per
 * session, drained by write_loop. Test threads reach the records and settings under mu, while
 * sessions belong to the I/O thread, so what a test does to a connection is posted there by
 * with_session. record and talk notify cv after a change, which wakes wait_until.
 */
#include "support/queue_gateway.hpp"

#include "support/loopback_server.hpp"

#include "common/base64.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <array>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace velmora::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

constexpr std::uint8_t kContinuation = 0x0, kText = 0x1, kBinary = 0x2, kClose = 0x8, kPing = 0x9, kPong = 0xA;

// The proof of upgrade from RFC 6455: SHA-1 over the key as sent, not Base64-decoded, followed by
// the fixed GUID, and the 20 digest bytes in Base64, which makes 28 characters. A client compares
// this value and fails the upgrade on a mismatch.
std::string accept_key(std::string_view key) {
    const std::string in = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned int n = 0;
    EVP_Digest(in.data(), in.size(), md.data(), &n, EVP_sha1(), nullptr);
    return common::base64::encode(std::span<const std::uint8_t>(md.data(), n), common::base64::kStandard);
}

// One client frame taken off the front of `data`, when it is all there.
struct ClientFrame {
    bool fin = false;
    std::uint8_t opcode = 0;
    std::string payload;
};

// Parses without consuming: none means that the frame is not complete yet, and `used` is then left
// alone, so the caller reads more and tries again from the same first byte.
std::optional<ClientFrame> take_frame(std::string_view data, std::size_t& used) {
    if (data.size() < 2) return std::nullopt;
    const auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(data[i]); };
    ClientFrame f;
    f.fin = (b(0) & 0x80) != 0;
    f.opcode = b(0) & 0x0F;
    const bool masked = (b(1) & 0x80) != 0;
    std::uint64_t len = b(1) & 0x7F;
    std::size_t pos = 2;
    // A 7-bit length of 126 or 127 announces a 2- or 8-byte big-endian length instead: the bytes
    // 126, 0x01, 0x2C give 1 * 256 + 44 = 300.
    const std::size_t ext = len == 126 ? 2 : len == 127 ? 8 : 0;
    if (data.size() < pos + ext) return std::nullopt;
    if (ext > 0) {
        len = 0;
        for (std::size_t i = 0; i < ext; ++i) len = len << 8 | b(pos + i);
        pos += ext;
    }
    std::array<std::uint8_t, 4> mask{};
    if (masked) {
        if (data.size() < pos + 4) return std::nullopt;
        for (std::size_t i = 0; i < 4; ++i) mask[i] = b(pos + i);
        pos += 4;
    }
    // pos is at most data.size() here, so the subtraction cannot wrap; pos + len could, for a huge
    // 64-bit length.
    if (data.size() - pos < len) return std::nullopt;
    f.payload.assign(data.substr(pos, static_cast<std::size_t>(len)));
    if (masked)
        for (std::size_t i = 0; i < f.payload.size(); ++i)
            f.payload[i] = static_cast<char>(static_cast<std::uint8_t>(f.payload[i]) ^ mask[i % 4]);
    used = pos + static_cast<std::size_t>(len);
    return f;
}

GatewayFrame::Kind kind_of(std::uint8_t opcode) {
    switch (opcode) {
        case kText:
            return GatewayFrame::Kind::Text;
        case kBinary:
            return GatewayFrame::Kind::Binary;
        case kPing:
            return GatewayFrame::Kind::Ping;
        case kPong:
            return GatewayFrame::Kind::Pong;
        default:
            return GatewayFrame::Kind::Close;
    }
}

}  // namespace

std::string GatewayConnection::path() const { return target.substr(0, target.find('?')); }

std::string GatewayConnection::query() const {
    const auto q = target.find('?');
    return q == std::string::npos ? std::string() : target.substr(q + 1);
}

std::size_t GatewayConnection::count(GatewayFrame::Kind kind) const {
    std::size_t n = 0;
    for (const auto& f : frames) n += f.kind == kind ? 1 : 0;
    return n;
}

std::vector<std::string> GatewayConnection::texts() const {
    std::vector<std::string> out;
    for (const auto& f : frames)
        if (f.kind == GatewayFrame::Kind::Text) out.push_back(f.data);
    return out;
}

std::vector<std::string> GatewayConnection::acked_ids() const {
    std::vector<std::string> out;
    for (const auto& t : texts()) {
        const auto v = nlohmann::json::parse(t, nullptr, false);
        if (v.is_object() && v.contains("messageId") && v["messageId"].is_string()) out.push_back(v["messageId"]);
    }
    return out;
}

std::string QueueGateway::frame(std::uint8_t opcode, std::string_view payload) {
    std::string out;
    // The top bit marks the frame as final, so a text frame starts with 0x81. The length byte's
    // top bit stays clear below, as server frames carry no mask.
    out += static_cast<char>(0x80 | opcode);
    const std::size_t n = payload.size();
    if (n < 126) {
        out += static_cast<char>(n);
    } else if (n <= 0xFFFF) {
        out += static_cast<char>(126);
        out += static_cast<char>(n >> 8 & 0xFF);
        out += static_cast<char>(n & 0xFF);
    } else {
        out += static_cast<char>(127);
        for (int shift = 56; shift >= 0; shift -= 8)
            out += static_cast<char>(static_cast<std::uint64_t>(n) >> shift & 0xFF);
    }
    out += payload;
    return out;
}

struct QueueGateway::Impl : LoopbackServer {
    // Held by shared_ptr from the map, serve and a running write_loop, so the stream outlives
    // whichever of them ends first. Its fields have no lock: only the I/O thread may touch them.
    struct Session {
        std::size_t id;
        beast::ssl_stream<beast::tcp_stream> stream;
        std::deque<std::string> out;
        bool writing = false;
        bool close_when_flushed = false;
        bool sent_close = false;
        bool stalled = false;
        asio::steady_timer resume;  // what a stalled reader waits on

        Session(std::size_t i, tcp::socket s, asio::ssl::context& ctx)
            : id(i), stream(std::move(s), ctx), resume(stream.get_executor()) {}
        // May run twice, for example from the writer and again from serve. Closing the socket
        // fails a pending read or write, and clearing `stalled` before the cancel lets a stalled
        // reader leave its loop.
        void shut() {
            error_code ignored;
            beast::get_lowest_layer(stream).socket().close(ignored);
            stalled = false;
            resume.cancel();
        }
    };

    std::shared_ptr<asio::ssl::context> tls;

    // Guards the members from conns to observer. It is not recursive, so code that runs under it
    // must not call a method that locks it.
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    std::vector<GatewayConnection> conns;  // conns[id - 1]
    Upgrade upgrade = Upgrade::Accept;
    unsigned refuse_status = 403;
    bool answer_pings = true;
    // Shared by push and receipt: a first receipt-1 is followed by msg-2, not msg-1.
    std::size_t next_message = 0;
    std::shared_ptr<const FrameObserver> observer;

    std::map<std::size_t, std::shared_ptr<Session>> sessions;  // the I/O thread's only

    template <class F>
    void record(std::size_t id, F change) {
        {
            std::lock_guard lk(mu);
            change(conns[id - 1]);
        }
        cv.notify_all();
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
            if (ec) co_return;
            std::size_t id;
            Upgrade mode;
            {
                // The mode is fixed here, at accept, so a later set_upgrade leaves this connection
                // alone. The record exists before the handshake, which lets a test see a client
                // that never gets past TLS.
                std::lock_guard lk(mu);
                id = conns.size() + 1;
                conns.push_back(GatewayConnection{});
                conns.back().id = id;
                mode = upgrade;
            }
            auto s = std::make_shared<Session>(id, std::move(socket), *tls);
            sessions[id] = s;
            asio::co_spawn(ioc, serve(s, mode), asio::detached);
        }
    }

    asio::awaitable<void> serve(std::shared_ptr<Session> s, Upgrade mode) {
        // A refusal, a failed handshake and the end of the frame loop all return here. The session
        // leaves the map before its socket closes, so tasks that run later find nothing, and
        // `open` turns false last, when the socket is already closed.
        co_await upgrade_and_talk(*s, mode);
        sessions.erase(s->id);
        s->shut();
        record(s->id, [](GatewayConnection& c) { c.open = false; });
    }

    asio::awaitable<void> upgrade_and_talk(Session& s, Upgrade mode) {
        if (mode == Upgrade::StallTls) {
            // Reads below the TLS layer, so the client's hello is swallowed and its handshake
            // stays unanswered until it gives up.
            co_await hold(beast::get_lowest_layer(s.stream));
            co_return;
        }
        auto [hec] = co_await s.stream.async_handshake(asio::ssl::stream_base::server, use_tuple);
        if (hec) co_return;
        const char* sni = SSL_get_servername(s.stream.native_handle(), TLSEXT_NAMETYPE_host_name);
        const std::string server_name = sni ? sni : "";

        // Outlives the request: bytes read beyond its end belong to the first frames, and talk
        // goes on from them.
        beast::flat_buffer buffer;
        bhttp::request_parser<bhttp::string_body> parser;
        auto [rec, rn] = co_await bhttp::async_read(s.stream, buffer, parser, use_tuple);
        (void)rn;
        if (rec) co_return;
        const auto& req = parser.get();
        const std::string target(req.target());
        record(s.id, [&](GatewayConnection& c) {
            c.server_name = server_name;
            c.target = target;
            c.producer = c.path().find("/producer/") != std::string::npos;
            for (const auto& f : req) c.headers.push_back({std::string(f.name_string()), std::string(f.value())});
        });

        if (mode == Upgrade::StallUpgrade) {
            co_await hold(s.stream);
            co_return;
        }
        if (mode == Upgrade::Refuse) {
            bhttp::response<bhttp::string_body> res;
            res.version(11);
            {
                std::lock_guard lk(mu);
                res.result(refuse_status);
            }
            res.body() = "refused";
            res.prepare_payload();
            auto [wec, wn] = co_await bhttp::async_write(s.stream, res, use_tuple);
            (void)wec;
            (void)wn;
            co_return;
        }

        const std::string answer =
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: " +
            accept_key(req["Sec-WebSocket-Key"]) + "\r\n\r\n";
        // The answer goes out as the writer would: a frame that a test queues
        // as soon as the client has read the answer waits for this write to
        // end (two writes at once on one TLS stream lose data).
        s.writing = true;
        auto [aec, an] = co_await asio::async_write(s.stream, asio::buffer(answer), use_tuple);
        (void)an;
        s.writing = false;
        if (aec) co_return;
        record(s.id, [](GatewayConnection& c) { c.upgraded = true; });
        // While the answer was being written, send() just queued, because `writing` was set; with
        // no writer running, those frames need one started here.
        if (!s.out.empty()) {
            if (auto it = sessions.find(s.id); it != sessions.end()) {
                s.writing = true;
                asio::co_spawn(ioc, write_loop(it->second), asio::detached);
            }
        }
        co_await talk(s, buffer);
    }

    // The frame loop of one upgraded connection.
    asio::awaitable<void> talk(Session& s, beast::flat_buffer& buffer) {
        std::string message;  // a fragmented message so far
        std::uint8_t message_opcode = 0;
        for (;;) {
            std::size_t used = 0;
            const std::string_view data(static_cast<const char*>(buffer.data().data()), buffer.size());
            auto f = take_frame(data, used);
            if (!f) {
                // The timer never expires by itself; the cancel in shut() ends the wait. The loop
                // checks the flag again because a wake-up alone does not mean that the stall is
                // over.
                while (s.stalled) {
                    s.resume.expires_at(asio::steady_timer::time_point::max());
                    co_await s.resume.async_wait(use_tuple);
                }
                if (!beast::get_lowest_layer(s.stream).socket().is_open()) co_return;
                auto [ec, n] = co_await s.stream.async_read_some(buffer.prepare(16 * 1024), use_tuple);
                if (ec) co_return;
                buffer.commit(n);
                continue;
            }
            buffer.consume(used);
            // Joins fragments into one recorded frame: text "ab" without the final bit, then a
            // final continuation "c", becomes one text frame "abc". A ping between the two skips
            // this branch and leaves the partial message untouched.
            if (f->opcode == kContinuation || ((f->opcode == kText || f->opcode == kBinary) && !f->fin)) {
                if (f->opcode != kContinuation) {
                    message_opcode = f->opcode;
                    message.clear();
                }
                message += f->payload;
                if (!f->fin) continue;
                f->opcode = message_opcode;
                f->payload = std::move(message);
                message.clear();
            }
            const auto read_at = std::chrono::steady_clock::now();
            GatewayFrame got{kind_of(f->opcode), f->payload};
            // A Close payload starts with a two-byte status code; the reason is what follows it,
            // if anything does.
            if (f->opcode == kClose) got.data = f->payload.size() > 2 ? f->payload.substr(2) : "";
            bool answer_ping;
            std::shared_ptr<const FrameObserver> observe;
            {
                // Settings are copied under the lock and used after it. The observer may therefore
                // call methods that lock mu, and the shared_ptr keeps it alive if it is replaced
                // meanwhile. It delays the replies below for as long as it runs.
                std::lock_guard lk(mu);
                conns[s.id - 1].frames.push_back(got);
                answer_ping = answer_pings;
                observe = observer;
            }
            cv.notify_all();
            if (observe) (*observe)(s.id, got, read_at);
            if (f->opcode == kPing && answer_ping) send(s, frame(kPong, f->payload));
            if (f->opcode == kText && conns_producer(s.id)) send(s, frame(kText, receipt(f->payload)));
            if (f->opcode == kClose) {
                if (s.sent_close) co_return;  // the client answered ours
                s.sent_close = true;
                send(s, frame(kClose, f->payload.substr(0, 2)));
                s.close_when_flushed = true;
            }
        }
    }

    bool conns_producer(std::size_t id) const {
        std::lock_guard lk(mu);
        return conns[id - 1].producer;
    }

    // Text that is not a JSON object still gets a receipt, just without a context. With context
    // "7" and a fresh counter the answer is {"result":"ok","messageId":"receipt-1","context":"7"}.
    std::string receipt(const std::string& text) {
        nlohmann::ordered_json r;
        const auto v = nlohmann::json::parse(text, nullptr, false);
        std::lock_guard lk(mu);
        r["result"] = "ok";
        r["messageId"] = "receipt-" + std::to_string(++next_message);
        if (v.is_object() && v.contains("context")) r["context"] = v["context"];
        return r.dump();
    }

    // Queues bytes for one connection; a writer drains them in order.
    void send(Session& s, std::string bytes) {
        s.out.push_back(std::move(bytes));
        if (s.writing) return;
        s.writing = true;
        auto it = sessions.find(s.id);
        if (it == sessions.end()) return;
        asio::co_spawn(ioc, write_loop(it->second), asio::detached);
    }

    asio::awaitable<void> write_loop(std::shared_ptr<Session> s) {
        while (!s->out.empty()) {
            // Moved out of the queue first, because send() may add to it during the write and the
            // bytes must stay put until the write ends.
            const std::string bytes = std::move(s->out.front());
            s->out.pop_front();
            auto [ec, n] = co_await asio::async_write(s->stream, asio::buffer(bytes), use_tuple);
            (void)n;
            if (ec) {
                s->out.clear();
                break;
            }
        }
        // Nothing suspends between the empty check and this line, so send() cannot slip in bytes
        // that no writer would take.
        s->writing = false;
        if (s->close_when_flushed) s->shut();
    }

    // Runs `f` with the session on the I/O thread, if it is still there.
    template <class F>
    void with_session(std::size_t id, F f) {
        // The lookup happens when the task runs, not when it is posted, so a connection that ended
        // in between makes the call do nothing. Tasks run in posting order, which keeps the frames
        // of one test thread in order.
        asio::post(ioc, [this, id, f = std::move(f)]() mutable {
            if (auto it = sessions.find(id); it != sessions.end()) f(*it->second);
        });
    }
};

QueueGateway::QueueGateway() : QueueGateway(Options{}) {}

QueueGateway::QueueGateway(Options options) : impl_(std::make_unique<Impl>()) {
    const TestCa& ca = options.ca ? *options.ca : TestCa::trusted();
    TestCa::trusted();  // SSL_CERT_FILE must name the trusted CA before any client connects
    impl_->tls = server_tls_context(ca, options.cert_host);
    impl_->start(impl_->accept_loop());
}

// Joins the I/O thread while Impl is whole, since its coroutines use members that are destroyed
// before the base class that owns the thread.
QueueGateway::~QueueGateway() { impl_->stop(); }

std::uint16_t QueueGateway::port() const { return impl_->port(); }

std::string QueueGateway::url(std::string_view path_and_query) const {
    return "wss://127.0.0.1:" + std::to_string(port()) + std::string(path_and_query);
}

std::string QueueGateway::consumer_base() const { return url("/ws/v2/consumer/persistent/public/default"); }

std::string QueueGateway::producer_base() const { return url("/ws/v2/producer/persistent/public/default"); }

void QueueGateway::set_upgrade(Upgrade mode, unsigned refuse_status) {
    std::lock_guard lk(impl_->mu);
    impl_->upgrade = mode;
    impl_->refuse_status = refuse_status;
}

void QueueGateway::set_answer_pings(bool answer) {
    std::lock_guard lk(impl_->mu);
    impl_->answer_pings = answer;
}

void QueueGateway::set_frame_observer(FrameObserver observer) {
    std::lock_guard lk(impl_->mu);
    impl_->observer = observer ? std::make_shared<const FrameObserver>(std::move(observer)) : nullptr;
}

std::vector<GatewayConnection> QueueGateway::connections() const {
    std::lock_guard lk(impl_->mu);
    return impl_->conns;
}

GatewayConnection QueueGateway::connection(std::size_t id) const {
    std::lock_guard lk(impl_->mu);
    // An unknown id gives a default record. Tell it by its id of 0, because `open` is true by
    // default.
    return id >= 1 && id <= impl_->conns.size() ? impl_->conns[id - 1] : GatewayConnection{};
}

bool QueueGateway::wait_until(const std::function<bool(const std::vector<GatewayConnection>&)>& ready,
                              std::chrono::milliseconds timeout) const {
    std::unique_lock lk(impl_->mu);
    // `ready` runs with mu held, once before waiting and again after each wake-up, so it must look
    // at its argument and not call connections(), which would lock mu again. On time-out the
    // result is its last verdict.
    return impl_->cv.wait_for(lk, timeout, [&] { return ready(impl_->conns); });
}

bool QueueGateway::wait_for_upgraded(std::size_t n, std::chrono::milliseconds timeout) const {
    return wait_until(
        [n](const std::vector<GatewayConnection>& cs) {
            std::size_t up = 0;
            for (const auto& c : cs) up += c.upgraded ? 1 : 0;
            return up >= n;
        },
        timeout);
}

std::string QueueGateway::push(std::size_t id, std::string_view payload, std::string message_id) {
    if (message_id.empty()) {
        std::lock_guard lk(impl_->mu);
        message_id = "msg-" + std::to_string(++impl_->next_message);
    }
    nlohmann::ordered_json m;
    m["messageId"] = message_id;
    m["payload"] = common::base64::encode(payload, common::base64::kStandard);
    m["properties"] = nlohmann::json::object();
    m["publishTime"] = "2024-05-01T10:00:00.000Z";
    // This just posts the send: the frame may not be on the wire when push returns, and never gets
    // there if the connection is gone.
    send_text(id, m.dump());
    return message_id;
}

void QueueGateway::send_text(std::size_t id, std::string text) { send_raw(id, frame(kText, text)); }

void QueueGateway::send_binary(std::size_t id, std::string bytes) { send_raw(id, frame(kBinary, bytes)); }

void QueueGateway::send_ping(std::size_t id, std::string payload) { send_raw(id, frame(kPing, payload)); }

void QueueGateway::send_pong(std::size_t id, std::string payload) { send_raw(id, frame(kPong, payload)); }

void QueueGateway::send_close(std::size_t id, std::string reason) {
    std::string payload = "\x03\xE8" + reason;  // 1000, normal closure
    impl_->with_session(id, [impl = impl_.get(), payload = std::move(payload)](Impl::Session& s) {
        // Set in the same task as the send, so that the client's Close is taken as the answer and
        // not answered again.
        s.sent_close = true;
        impl->send(s, frame(kClose, payload));
    });
}

void QueueGateway::send_raw(std::size_t id, std::string bytes) {
    impl_->with_session(id, [impl = impl_.get(), bytes = std::move(bytes)](Impl::Session& s) mutable {
        impl->send(s, std::move(bytes));
    });
}

void QueueGateway::stall_reads(std::size_t id) {
    // Takes hold before the next read: one already waiting still completes, and whole frames in
    // the buffer are still handled.
    impl_->with_session(id, [](Impl::Session& s) { s.stalled = true; });
}

void QueueGateway::reset(std::size_t id) {
    impl_->with_session(id, [](Impl::Session& s) {
        error_code ignored;
        // Lingering for zero seconds makes the close discard unsent data and send RST; it has to
        // be set before shut() closes the socket.
        beast::get_lowest_layer(s.stream).socket().set_option(tcp::socket::linger(true, 0), ignored);
        s.shut();
    });
}

void QueueGateway::drop(std::size_t id) {
    impl_->with_session(id, [](Impl::Session& s) { s.shut(); });
}

}  // namespace velmora::test
