// Remote shells through the terminal tunnel: the echo latency of single
// keystrokes and the throughput of a command's output, each timed at the
// queue gateway, against the same shell on a pseudo-terminal driven directly
// (bench/shells_direct.py).
#include "bench/agent_benchmarks.hpp"

#include "bench/bench_support.hpp"
#include "common/base64.hpp"
#include "parts/terminal_cap.hpp"
#include "terminal/frame/app_frame.hpp"
#include "terminal/frame/envelope.hpp"
#include "terminal/noise/session.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace velmora::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace frame = edge_terminal::frame;
namespace noise = edge_terminal::noise;

edge_terminal::Bytes bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// A capability token for one session, signed with the key from the agent secret.
std::string make_token(const std::string& agent_secret, const std::string& sid) {
    std::array<std::uint8_t, 32> key{};
    if (!parts::terminal_cap::derive_token_key(agent_secret, key)) throw std::runtime_error("no token key");
    namespace b64 = common::base64;
    // The token has the form of a JWT: header and claims, each in Base64url without padding,
    // joined by a dot. The claims name the service, the session, a token id and an expiry 600
    // seconds ahead.
    const std::string signed_part =
        b64::encode(std::string_view(R"({"alg":"HS256","typ":"cap"})"), b64::kUrlSafeNoPad) + "." +
        b64::encode(nlohmann::json{{"svc", "terminal"},
                                   {"exp", parts::terminal_cap::now_unix() + 600},
                                   {"sid", sid},
                                   {"jti", "bench-" + sid}}
                        .dump(),
                    b64::kUrlSafeNoPad);
    std::array<std::uint8_t, 32> mac{};
    unsigned len = 0;
    // The signature covers the encoded text with its dot, not the JSON, so signed_part must go
    // into the token unchanged.
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size(), mac.data(), &len);
    return signed_part + "." + b64::encode(std::span<const std::uint8_t>(mac.data(), len), b64::kUrlSafeNoPad);
}

// The client's side of one tunnel, fed by the gateway's frame observer: the
// agent's envelopes are opened there, on the gateway's thread, and each
// session-output frame is filed with the time the gateway read it.
class TunnelClient {
public:
    // consumer is the connection that carries envelopes to the agent, producer the one on which
    // the agent publishes. The tunnel id is drawn before the observer is set, because on_message
    // compares against it on the gateway's thread.
    TunnelClient(Bed& bed, std::size_t consumer, std::size_t producer) : bed_(bed), consumer_(consumer) {
        if (RAND_bytes(id_.data(), static_cast<int>(id_.size())) != 1) throw std::runtime_error("no random tunnel id");
        bed.gateway().set_frame_observer(
            [this, producer](std::size_t id, const test::GatewayFrame& f, Clock::time_point at) {
                if (id != producer || f.kind != test::GatewayFrame::Kind::Text) return;
                on_message(f.data, at);
            });
    }
    // The observer holds this, so it is removed before the members it uses are destroyed.
    ~TunnelClient() { bed_.gateway().set_frame_observer({}); }

    void handshake(const edge_terminal::Bytes& agent_key) {
        auto initiator = noise::InitiatorHandshake::create(agent_key);
        if (!initiator) throw std::runtime_error("no initiator");
        auto hello = initiator->write_initiator_msg();
        if (!hello) throw std::runtime_error("no initiator message");
        push(frame::encode_envelope(frame::EnvelopeKind::Handshake, id_, 1, *hello));
        // Held to the end of the method, so that on_message sees session_ either empty or
        // complete. The wait gives the lock up until the answer comes.
        std::unique_lock lk(mu_);
        if (!cv_.wait_for(lk, 30s, [&] { return answer_.has_value(); }))
            throw std::runtime_error("no handshake answer:\n" + bed_.agent().stderr_text());
        if (!initiator->read_response_msg(*answer_)) throw std::runtime_error("bad handshake answer");
        auto transport = std::move(*initiator).into_transport();
        if (!transport) throw std::runtime_error("no transport");
        session_.emplace(std::move(*transport));
    }

    // Needs a finished handshake. Sealing here and opening in on_message change the same session
    // on different threads, so sealing takes the lock; the push comes after its release. Calls
    // belong on one thread, since two could push messages in another order than they were sealed.
    void send(frame::AppFrameKind kind, const std::string& sid, edge_terminal::Bytes payload) {
        const frame::AppFrame f{kind, false, bytes_of(sid), std::move(payload)};
        auto plain = f.encode();
        if (!plain) throw std::runtime_error("cannot encode a frame");
        edge_terminal::Bytes sealed;
        {
            std::lock_guard lk(mu_);
            auto s = session_->seal(*plain);
            if (!s) throw std::runtime_error("cannot seal: " + s.error().message());
            sealed = std::move(*s);
        }
        push(frame::encode_envelope(frame::EnvelopeKind::Transport, id_, 7, sealed));
    }

    // The OpenAck's status.
    int open(const std::string& sid, const std::string& token) {
        // The token's length goes in two bytes, high byte first: 300 bytes give 1 and 44.
        edge_terminal::Bytes payload{
            0, 100, 0, 30, static_cast<std::uint8_t>(token.size() >> 8), static_cast<std::uint8_t>(token.size())};
        payload.insert(payload.end(), token.begin(), token.end());
        send(frame::AppFrameKind::Open, sid, std::move(payload));
        std::unique_lock lk(mu_);
        if (!cv_.wait_for(lk, 30s, [&] { return ack_.has_value(); }))
            throw std::runtime_error("no OpenAck:\n" + bed_.agent().stderr_text());
        return *ack_;
    }

    // Pushes the keystroke and returns the time from the push to the frame
    // holding its echo.
    double keystroke(char c) {
        // Earlier output is cleared first, so the echo of the keystroke before cannot match. The
        // lock must be free during send, which takes it itself. The time ends when the gateway
        // read the frame, so this thread's wake-up does not count.
        std::unique_lock lk(mu_);
        output_.clear();
        const auto start = Clock::now();
        lk.unlock();
        send(frame::AppFrameKind::Data, kSid, {static_cast<std::uint8_t>(c)});
        lk.lock();
        if (!cv_.wait_for(lk, 10s, [&] { return output_.find(c) != std::string::npos; }))
            throw std::runtime_error("no echo:\n" + bed_.agent().stderr_text());
        return std::chrono::duration<double>(last_at_ - start).count();
    }

    // Waits until the output since the last mark holds `needle`; returns the
    // output's bytes and the time the needle arrived.
    std::pair<std::size_t, Clock::time_point> wait_for(const std::string& needle, std::chrono::seconds timeout) {
        // The count returned covers all output since the mark, even where output_ holds only the
        // tail. The error text replaces bytes that are not UTF-8, as the JSON dump would otherwise
        // throw on them.
        std::unique_lock lk(mu_);
        if (!cv_.wait_for(lk, timeout, [&] { return output_.find(needle) != std::string::npos; }))
            throw std::runtime_error(fmt::format(
                "no \"{}\" in the output ({} bytes: {}):\n{}", needle, total_,
                nlohmann::json(output_.substr(0, 300)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                bed_.agent().stderr_text()));
        return {total_, last_at_};
    }

    // Forgets the output so far; from now on only its tail is kept.
    void mark(bool keep_tail_only) {
        std::lock_guard lk(mu_);
        output_.clear();
        total_ = 0;
        tail_only_ = keep_tail_only;
    }

    static constexpr const char* kSid = "bench";

private:
    void push(const edge_terminal::Bytes& envelope) {
        bed_.gateway().push(consumer_, std::string(envelope.begin(), envelope.end()));
    }

    // Runs on the gateway's thread. Text without a published payload, a broken envelope or another
    // tunnel's id is ignored; what remains updates the shared state and wakes the waiting method.
    void on_message(const std::string& text, Clock::time_point at) {
        const auto bytes = published_payload(text);
        if (!bytes) return;
        const auto buffer = bytes_of(*bytes);  // the envelope's body points into it
        const auto envelope = frame::decode_envelope(buffer);
        if (!envelope || envelope->tunnel_id != id_) return;
        std::lock_guard lk(mu_);
        if (envelope->kind == frame::EnvelopeKind::Handshake) {
            answer_ = edge_terminal::Bytes(envelope->body.begin(), envelope->body.end());
        } else if (envelope->kind == frame::EnvelopeKind::Transport && session_) {
            auto plain = session_->open(envelope->body);
            if (!plain) return;
            auto f = frame::AppFrame::decode(*plain);
            if (!f) return;
            if (f->kind == frame::AppFrameKind::OpenAck && !f->payload.empty()) ack_ = f->payload[0];
            if (f->kind == frame::AppFrameKind::Data) {
                total_ += f->payload.size();
                output_.append(f->payload.begin(), f->payload.end());
                // Keeping 64 bytes means that wait_for searches little text however long the
                // output is. A 1,000-byte frame adds 1,000 to total_ but leaves 64 in output_, so
                // the awaited text must stand within those last 64 bytes.
                if (tail_only_ && output_.size() > 64) output_.erase(0, output_.size() - 64);
                last_at_ = at;
            }
        }
        cv_.notify_all();
    }

    Bed& bed_;
    std::size_t consumer_;
    frame::TunnelId id_{};
    // Guards the state declared below: the gateway's thread fills it while the benchmark's thread
    // waits on cv_ and reads it.
    std::mutex mu_;
    std::condition_variable cv_;
    std::optional<edge_terminal::Bytes> answer_;
    std::optional<noise::NoiseSession> session_;
    std::optional<int> ack_;
    std::string output_;
    std::size_t total_ = 0;
    bool tail_only_ = false;
    Clock::time_point last_at_;
};

// The agent's public key, as it enrolled it.
edge_terminal::Bytes agent_public_key(const std::filesystem::path& config) {
    std::ifstream in(config);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    const auto at = text.find("noise_public_key:");
    if (at == std::string::npos) throw std::runtime_error("no noise_public_key in " + config.string());
    // at + 17 is just past the name and its colon; spaces or a quote before the key are skipped.
    // The key is 64 lowercase hex digits, two for each byte: "5a" gives 90.
    const auto start = text.find_first_of("0123456789abcdef", at + 17);
    const std::string hex = text.substr(start, 64);
    edge_terminal::Bytes key;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        key.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    if (key.size() != 32) throw std::runtime_error("bad noise_public_key");
    return key;
}

}  // namespace

void shells_benchmark(const Options& o) {
    const int keystrokes = static_cast<int>(o.number("keystrokes", 1000));
    const std::string size = o.text("bytes", "256M");
    const std::string direct_script = o.text("direct", "bench/shells_direct.py");

    // The reference first, with the machine to itself.
    const auto direct = nlohmann::json::parse(
        run({"/usr/bin/python3", direct_script, "--keystrokes", std::to_string(keystrokes), "--bytes", size}));

    Bed bed({});
    bed.start_agent();
    bed.wait_for_links(60s);
    const std::size_t consumer = bed.connection_with("/term-req/");
    const std::size_t producer = bed.connection_with("/term-resp");

    // Declared after bed, so it is destroyed first and can still reach the gateway to remove its
    // observer.
    TunnelClient client(bed, consumer, producer);
    client.handshake(agent_public_key(bed.cwd().path() / "config/default.yml"));
    if (const int status = client.open(TunnelClient::kSid, make_token("s3cr3t", TunnelClient::kSid)); status != 0)
        throw std::runtime_error(fmt::format("the agent refused the session ({})", status));
    client.mark(false);
    // The quotes split the word, so the terminal's echo of the typed line does not contain READY;
    // only the shell's output does. The wait thus ends when the shell has run a command.
    client.send(frame::AppFrameKind::Data, TunnelClient::kSid, bytes_of("echo \"RE\"\"ADY\"\n"));
    (void)client.wait_for("READY\r\n", 10s);
    std::this_thread::sleep_for(200ms);  // the prompt

    std::vector<double> via;
    // Each keystroke waits for its echo before the next is sent, so one key at a time is on its
    // way. No newline is sent, so they all stay on one input line.
    for (int i = 0; i < keystrokes; ++i) via.push_back(client.keystroke('x'));
    // Ctrl-U; without it the typed characters would stand in front of the next command.
    client.send(frame::AppFrameKind::Data, TunnelClient::kSid, {0x15});  // the typed line is dropped

    client.mark(true);
    const auto start = Clock::now();
    // For 256M, base64 turns 268,435,456 bytes into 357,913,944 characters; with a line end of two
    // bytes after every 76 of them, about 367 MB arrive. END is split for the same reason as READY
    // above.
    client.send(frame::AppFrameKind::Data, TunnelClient::kSid,
                bytes_of(fmt::format("head -c {} /dev/zero | base64; echo \"EN\"\"D\"\n", size)));
    const auto [bytes, end] =
        client.wait_for("END\r\n", std::chrono::seconds(static_cast<int>(o.number("timeout", 600))));
    // The time runs from just before the command is sent, so the command's way to the shell counts
    // too.
    const double seconds = std::chrono::duration<double>(end - start).count();
    const double rate = static_cast<double>(bytes) / seconds;

    std::vector<double> reference;
    for (const auto& l : direct.at("latencies")) reference.push_back(l.get<double>());
    const double direct_rate = direct.at("bytes").get<double>() / direct.at("seconds").get<double>();
    // What is judged is the difference of the two percentiles, not a percentile of differences:
    // 1.4 ms against 0.6 ms directly adds 0.8 ms, within the 1 ms goal for p50. The goal for p99
    // is 5 ms.
    for (double p : {50.0, 99.0}) {
        const double t = percentile(via, p) * 1e3, d = percentile(reference, p) * 1e3;
        const double goal = p == 50.0 ? 1.0 : 5.0;
        emit({"shells", fmt::format("keystroke echo: p{:.0f} added", p), fmt::format("{:.3f} ms", t - d),
              fmt::format("{:.3f} ms direct pty", d), fmt::format("{:.1f}× via tunnel", d > 0 ? t / d : 0.0),
              fmt::format("≤ {:.0f} ms added", goal), t - d <= goal,
              fmt::format("{} keystrokes; {:.3f} ms via the tunnel", keystrokes, t)});
    }
    // A direct rate of zero gives ratio 0 and so a missed goal; 60 against 100 MB/s gives 60%,
    // which meets it.
    const double ratio = direct_rate > 0 ? rate / direct_rate : 0;
    emit({"shells", fmt::format("output of head -c {} /dev/zero | base64", size),
          fmt::format("{:.1f} MB/s", rate / 1e6), fmt::format("{:.1f} MB/s direct pty", direct_rate / 1e6),
          fmt::format("{:.0f}% of direct", ratio * 100), "≥ 50% of direct", ratio >= 0.5,
          fmt::format("{:.1f} MB in {:.2f} s at the gateway", static_cast<double>(bytes) / 1e6, seconds)});
}

}  // namespace velmora::bench
