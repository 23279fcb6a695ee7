/*
 * Runs run_tunnel on its own runtime and plays its remote peers from the test's thread. Requests
 * are encoded, sealed with the client's Noise session and pushed through sender_; answers are
 * taken from outbound_, sorted by tunnel into waiting_, then opened by pump() and filed in the
 * Client. handshake() has to come before sending or pumping frames, since both use the session it
 * stores. Timeouts and broken answers mostly surface as exceptions, which end the test. finish()
 * or cancel() ends the run, and sending is over after either.
 */
#include "manager_client.hpp"

#include "common/async.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <utility>

namespace edge_terminal::manager::test {
namespace asio = boost::asio;

namespace {

// Bounds one wait, not a whole exchange: output_until() may take longer as long as envelopes keep
// coming.
constexpr auto kWait = std::chrono::seconds(30);
using RunResult = velmora::Result<void, TunnelError>;

// Takes its arguments by value so that the coroutine owns them while it is suspended. It holds the
// only reference to the promise: if it ends before set_value, the future reports a broken promise
// rather than waiting on.
asio::awaitable<void> run(Bytes key, TerminalConfig config, std::shared_ptr<CapVerifier> verifier,
                          std::shared_ptr<Inbound> inbound, std::shared_ptr<Outbound> outbound,
                          std::shared_ptr<std::promise<RunResult>> done) {
    auto running =
        run_tunnel(std::move(key), std::move(config), std::move(verifier), std::move(inbound), std::move(outbound));
    auto result = co_await std::move(running);
    done->set_value(std::move(result));
}

asio::awaitable<std::optional<Bytes>> receive(Outbound& outbound) {
    auto receiving = outbound.receive();
    auto got = co_await velmora::common::with_timeout(std::move(receiving), kWait);
    // An empty outer result is the timeout. An empty inner one is passed on, and next_envelope()
    // reads it as a closed queue.
    if (!got) throw std::runtime_error("no envelope from the manager in time");
    co_return std::move(*got);
}

}  // namespace

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::string text_of(ByteView bytes) { return std::string(bytes.begin(), bytes.end()); }

void TableVerifier::admit(const std::string& token, const std::string& session_id,
                          std::optional<std::string> identity) {
    std::lock_guard lk(mu_);
    table_[token] = Entry{session_id, std::move(identity)};
}

bool TableVerifier::verify(ByteView session_id, ByteView token) {
    std::unique_lock lk(mu_);
    ++calls_;
    // Taking the flag here makes one hold_next() stop one call; later calls run through.
    if (std::exchange(hold_next_, false)) {
        holding_ = true;
        cv_.notify_all();
        // Waiting gives up mu_, so the test can still call admit(), verify_calls() and release().
        // The table is searched only afterwards, so a token admitted during the hold counts.
        cv_.wait(lk, [this] { return !holding_; });
    }
    const auto it = table_.find(text_of(token));
    return it != table_.end() && it->second.session_id == text_of(session_id);
}

std::optional<Bytes> TableVerifier::identity_of(ByteView token) {
    std::lock_guard lk(mu_);
    const auto it = table_.find(text_of(token));
    // An unknown token and one admitted without an identity give the same answer.
    if (it == table_.end() || !it->second.identity) return std::nullopt;
    return bytes_of(*it->second.identity);
}

int TableVerifier::verify_calls() const {
    std::lock_guard lk(mu_);
    return calls_;
}

void TableVerifier::hold_next() {
    std::lock_guard lk(mu_);
    hold_next_ = true;
}

void TableVerifier::wait_held() {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, kWait, [this] { return holding_; }))
        throw std::runtime_error("the manager did not verify a token in time");
}

void TableVerifier::release() {
    std::lock_guard lk(mu_);
    holding_ = false;
    cv_.notify_all();
}

ManagerHarness::ManagerHarness(TerminalConfig config, std::size_t outbound_capacity)
    : outbound_(std::make_shared<Outbound>(outbound_capacity)) {
    auto keys = noise::generate_keypair();
    if (!keys) throw std::runtime_error("no key pair");
    keys_ = std::move(*keys);
    sender_.emplace(inbound_->sender());
    auto done = std::make_shared<std::promise<RunResult>>();
    // The future has to be taken before done is moved into the coroutine below.
    result_ = done->get_future();
    task_ = velmora::common::TaskHandle::spawn(
        rt_.context().get_executor(), "run_tunnel under test",
        run(keys_.private_key, std::move(config), verifier_, inbound_, outbound_, std::move(done)));
}

ManagerHarness::~ManagerHarness() {
    try {
        // finish() and cancel() both empty sender_, so a result already taken is not asked for
        // again. An exception must not leave a destructor, so it is recorded as a test failure
        // instead.
        if (sender_) (void)finish();
    } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
    }
}

Client ManagerHarness::client(std::uint8_t tag) {
    Client c;
    c.id.fill(tag);
    return c;
}

Bytes ManagerHarness::initiator_hello() const {
    auto initiator = noise::InitiatorHandshake::create(keys_.public_key);
    if (!initiator) throw std::runtime_error("no initiator");
    auto hello = initiator->write_initiator_msg();
    if (!hello) throw std::runtime_error("no initiator message");
    return std::move(*hello);
}

// A failed ASSERT only returns from this method: the caller goes on, and the client keeps the
// session and counter it had before.
void ManagerHarness::handshake(Client& c, std::uint32_t counter) {
    auto initiator = noise::InitiatorHandshake::create(keys_.public_key);
    ASSERT_TRUE(initiator);
    auto hello = initiator->write_initiator_msg();
    ASSERT_TRUE(hello);
    send_envelope(frame::encode_envelope(frame::EnvelopeKind::Handshake, c.id, counter, *hello));
    // What the tunnel sent before the answer was sealed for an earlier
    // handshake (a shell's prompt, say): it is passed over.
    Bytes bytes;
    std::optional<frame::Envelope> answer;
    do {
        bytes = next_envelope(c.id);
        auto decoded = frame::decode_envelope(bytes);
        ASSERT_TRUE(decoded);
        answer = *decoded;
    } while (answer->kind == frame::EnvelopeKind::Transport);
    EXPECT_EQ(answer->kind, frame::EnvelopeKind::Handshake);
    EXPECT_EQ(answer->counter, counter);
    ASSERT_TRUE(initiator->read_response_msg(answer->body));
    auto transport = std::move(*initiator).into_transport();
    ASSERT_TRUE(transport);
    c.noise.emplace(std::move(*transport));
    // pump() checks later envelopes against this value, so it changes together with the keys.
    c.counter = counter;
}

void ManagerHarness::send_envelope(Bytes envelope) {
    if (!rt_.run(sender_->send(std::move(envelope)))) throw std::runtime_error("the manager refused an envelope");
}

void ManagerHarness::send(Client& c, frame::AppFrameKind kind, const std::string& session_id, Bytes payload,
                          bool more) {
    frame::AppFrame f{kind, more, bytes_of(session_id), std::move(payload)};
    auto plain = f.encode();
    auto sealed = c.noise->seal(*plain);
    if (!sealed) throw std::runtime_error("cannot seal: " + sealed.error().message());
    send_envelope(frame::encode_envelope(frame::EnvelopeKind::Transport, c.id, kClientCounter, *sealed));
}

Client ManagerHarness::connect(std::uint8_t tag, const std::vector<std::string>& session_ids) {
    Client c = client(tag);
    handshake(c);
    for (const auto& id : session_ids) {
        verifier_->admit("tok-" + id, id);
        if (open(c, id, "tok-" + id) != 0) throw std::runtime_error("session " + id + " not opened");
    }
    return c;
}

std::uint8_t ManagerHarness::open(Client& c, const std::string& session_id, const std::string& token,
                                  std::uint16_t cols, std::uint16_t rows) {
    // Columns, rows and token length, two bytes each with the high byte first, then the token. 100
    // by 40 with "tok-big" starts 0, 100, 0, 40, 0, 7. The length field limits a token to 65,535
    // bytes.
    Bytes payload{static_cast<std::uint8_t>(cols >> 8),         static_cast<std::uint8_t>(cols),
                  static_cast<std::uint8_t>(rows >> 8),         static_cast<std::uint8_t>(rows),
                  static_cast<std::uint8_t>(token.size() >> 8), static_cast<std::uint8_t>(token.size())};
    payload.insert(payload.end(), token.begin(), token.end());
    send(c, frame::AppFrameKind::Open, session_id, std::move(payload));
    // Takes the oldest filed OpenAck of the session, so the answer to an Open sent through send()
    // should be collected before calling this.
    const auto ack = expect_frame(c, frame::AppFrameKind::OpenAck, session_id);
    if (ack.payload.size() != 1) throw std::runtime_error("an OpenAck without its one byte");
    return ack.payload[0];
}

void ManagerHarness::type(Client& c, const std::string& session_id, const std::string& text) {
    send(c, frame::AppFrameKind::Data, session_id, bytes_of(text));
}

void ManagerHarness::pump(Client& c) {
    const Bytes bytes = next_envelope(c.id);
    auto envelope = frame::decode_envelope(bytes);
    if (!envelope || envelope->kind != frame::EnvelopeKind::Transport)
        throw std::runtime_error("not a transport envelope");
    EXPECT_EQ(envelope->counter, c.counter);
    auto plain = c.noise->open(envelope->body);
    if (!plain) throw std::runtime_error("cannot open: " + plain.error().message());
    auto f = frame::AppFrame::decode(*plain);
    if (!f) throw std::runtime_error("cannot decode: " + f.error().message());
    EXPECT_FALSE(f->more);
    // Output is joined into one string per session, so a needle split over two frames is still
    // found.
    if (f->kind == frame::AppFrameKind::Data && !c.data_as_frames) {
        c.output[text_of(f->session_id)] += text_of(f->payload);
    } else {
        c.frames.push_back(std::move(*f));
    }
}

// Searches everything kept for the session, so text from an earlier command can match at once;
// erase the output first where that matters. The result may run on past the needle.
std::string ManagerHarness::output_until(Client& c, const std::string& session_id, const std::string& needle) {
    while (c.output[session_id].find(needle) == std::string::npos) pump(c);
    return c.output[session_id];
}

// Frames that do not match stay filed in order for later calls. Data frames turn up here only with
// data_as_frames set; without it, waiting for one ends in the timeout exception.
frame::AppFrame ManagerHarness::expect_frame(Client& c, frame::AppFrameKind kind, const std::string& session_id) {
    for (;;) {
        const auto it = std::find_if(c.frames.begin(), c.frames.end(), [&](const frame::AppFrame& f) {
            return f.kind == kind && text_of(f.session_id) == session_id;
        });
        if (it != c.frames.end()) {
            frame::AppFrame f = std::move(*it);
            c.frames.erase(it);
            return f;
        }
        pump(c);
    }
}

pid_t ManagerHarness::shell_pid(Client& c, const std::string& session_id) {
    // The shell computes the 42, so the terminal's echo of the command line does not contain
    // "x42".
    return printed_pid(c, session_id, "echo PID=$$x$((6*7))", "PID");
}

pid_t ManagerHarness::printed_pid(Client& c, const std::string& session_id, const std::string& command,
                                  const std::string& label) {
    // Drops older output, whose "x42" would end the wait before this command has printed.
    c.output.erase(session_id);
    type(c, session_id, command + "\n");
    const std::string out = output_until(c, session_id, "x42\r\n");
    // The last match skips the echoed command, which holds the label too. For "PID=1234x42" the
    // number starts 4 characters after the match, and stol stops at the "x".
    const auto at = out.rfind(label + "=");
    return static_cast<pid_t>(std::stol(out.substr(at + label.size() + 1)));
}

void ManagerHarness::round_trip(Client& c) {
    // The number tells this ping from earlier ones: the third call waits for "round trip 3" and
    // discards a leftover echo of "round trip 2".
    const std::string payload = "round trip " + std::to_string(++pings_);
    send(c, frame::AppFrameKind::Ping, "", bytes_of(payload));
    for (;;) {
        const auto echo = expect_frame(c, frame::AppFrameKind::Ping, "");
        if (text_of(echo.payload) == payload) return;
    }
}

Bytes ManagerHarness::next_envelope(const frame::TunnelId& id) {
    for (;;) {
        // Creates an empty queue for an id not seen before. Clients made with the same tag share
        // one queue.
        auto& mine = waiting_[id];
        if (!mine.empty()) {
            Bytes next = std::move(mine.front());
            mine.pop_front();
            return next;
        }
        auto got = rt_.run(receive(*outbound_));
        if (!got) throw std::runtime_error("the manager closed its outbound queue");
        auto envelope = frame::decode_envelope(*got);
        if (!envelope) throw std::runtime_error("an undecodable envelope from the manager");
        waiting_[envelope->tunnel_id].push_back(std::move(*got));
    }
}

// Looks only at envelopes already sorted and receives nothing itself. A round_trip() on another
// client first brings in what was sent before its echo.
bool ManagerHarness::envelope_waits(const frame::TunnelId& id) const {
    const auto it = waiting_.find(id);
    return it != waiting_.end() && !it->second.empty();
}

velmora::Result<void, TunnelError> ManagerHarness::finish() {
    sender_.reset();
    // The result can be taken once, since get() leaves the future without a state.
    if (result_.wait_for(kWait) != std::future_status::ready) throw std::runtime_error("run_tunnel did not return");
    return result_.get();
}

void ManagerHarness::cancel() {
    task_.abort();
    rt_.run(task_.join());
    // Dropped only after the join, so that the run ends by the abort and not by the end of its
    // input. It also keeps the destructor from calling finish().
    sender_.reset();
}

}  // namespace edge_terminal::manager::test
