// The terminal's Noise transport: seal and open throughput on the largest
// messages, against raw ChaCha20-Poly1305 with one reused OpenSSL context;
// and the responder's handshake time.
#include "bench/agent_benchmarks.hpp"

#include "bench/bench_support.hpp"
#include "terminal/noise/session.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <chrono>
#include <stdexcept>

namespace velmora::bench {
namespace {

using Clock = std::chrono::steady_clock;
using namespace edge_terminal;
using namespace edge_terminal::noise;

// With the 16-byte tag a sealed message is 65,535 bytes, the most that Noise allows.
constexpr std::size_t kMessage = 65'519;

template <class T>
T must(NoiseResult<T> r, const char* what) {
    // A failed step ends the benchmark with an exception that names the step; otherwise the value
    // is moved out of the result.
    if (!r) throw std::runtime_error(std::string(what) + ": " + r.error().message());
    return std::move(*r);
}

void must_void(NoiseResult<void> r, const char* what) {
    if (!r) throw std::runtime_error(std::string(what) + ": " + r.error().message());
}

// A connected pair: the initiator's and the responder's sessions.
std::pair<NoiseSession, NoiseSession> session_pair(const AgentKeypair& agent) {
    // The two sides take turns: each message must be read by the other side before that side can
    // go on. The initiator needs only the agent's public key, the responder the private one.
    auto initiator = must(InitiatorHandshake::create(agent.public_key), "initiator");
    auto responder = must(ResponderHandshake::create(agent.private_key), "responder");
    const auto first = must(initiator.write_initiator_msg(), "write e, es");
    must_void(responder.read_initiator_msg(first), "read e, es");
    const auto second = must(responder.write_response_msg(), "write e, ee");
    (void)must(initiator.read_response_msg(second), "read e, ee");
    return {must(std::move(initiator).into_transport(), "initiator transport"),
            must(std::move(responder).into_transport(), "responder transport")};
}

// Decimal megabytes per second: 20,000 messages of 65,519 bytes are 1,310.38 MB, so 0.5 s gives
// about 2,621 MB/s.
double rate_mb(std::size_t bytes, Clock::duration d) {
    return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(d).count();
}

struct Raw {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~Raw() { EVP_CIPHER_CTX_free(ctx); }
};

}  // namespace

void noise_benchmark(const Options& o) {
    const auto messages = static_cast<std::size_t>(o.number("messages", 20000));
    const auto handshakes = static_cast<std::size_t>(o.number("handshakes", 2000));
    const auto agent = must(generate_keypair(), "key pair");
    auto [client, server] = session_pair(agent);
    const Bytes plaintext(kMessage, 0x5a);

    // The agent's session seals (after a few untimed messages that warm the
    // caches and the allocator).
    for (int i = 0; i < 16; ++i) (void)must(server.seal(plaintext), "seal");
    auto t0 = Clock::now();
    // The sealed messages are thrown away. Each direction of a Noise session counts its own
    // messages, so this does not disturb the opening of the client's messages below.
    for (std::size_t i = 0; i < messages; ++i) (void)must(server.seal(plaintext), "seal");
    const auto seal_time = Clock::now() - t0;
    // Opening needs the messages in order: they are sealed first (untimed),
    // in rounds of distinct buffers larger than the caches, then opened
    // (timed). The raw reference opens rounds of its own made the same way.
    constexpr std::size_t kRound = 512;
    // A full round holds 512 sealed messages of 65,535 bytes, about 33.6 MB.
    std::vector<Bytes> stream;
    stream.reserve(kRound);
    Clock::duration open_time{};
    for (std::size_t done = 0; done < messages; done += kRound) {
        // The last round may be shorter: 20,000 messages make 39 rounds of 512 and one of 32.
        const std::size_t count = std::min(kRound, messages - done);
        stream.clear();
        for (std::size_t i = 0; i < count; ++i) stream.push_back(must(client.seal(plaintext), "seal"));
        t0 = Clock::now();
        for (const auto& m : stream) {
            const auto opened = must(server.open(m), "open");
            if (opened.size() != kMessage) throw std::runtime_error("open gave the wrong length");
        }
        open_time += Clock::now() - t0;
    }
    stream.clear();

    // Raw ChaCha20-Poly1305: one context, a new nonce per message, warmed up
    // as the session was.
    Raw raw;
    unsigned char key[32] = {1}, nonce[12] = {}, tag[16];
    Bytes out(kMessage + 16);
    // The key is set once. Later calls pass null for cipher and key, so they change only the nonce
    // and the context is reused.
    EVP_EncryptInit_ex(raw.ctx, EVP_chacha20_poly1305(), nullptr, key, nullptr);
    int len = 0;
    // Writes the low 24 bits of i, lowest byte first, and leaves the other nonce bytes at zero: i
    // = 300 gives 44, 1, 0 in bytes 4 to 6. Sealing and opening a message must use the same i, and
    // nonces repeat after 16,777,216 messages.
    const auto set_nonce = [&](std::size_t i) {
        nonce[4] = static_cast<unsigned char>(i);
        nonce[5] = static_cast<unsigned char>(i >> 8);
        nonce[6] = static_cast<unsigned char>(i >> 16);
    };
    // Lays out the result as the ciphertext followed by its 16-byte tag, which is where the
    // opening loop looks for it. The tag can be read only after EncryptFinal has finished the
    // message.
    const auto seal_raw = [&](std::size_t i, unsigned char* into) {
        set_nonce(i);
        EVP_EncryptInit_ex(raw.ctx, nullptr, nullptr, nullptr, nonce);
        EVP_EncryptUpdate(raw.ctx, into, &len, plaintext.data(), static_cast<int>(kMessage));
        EVP_EncryptFinal_ex(raw.ctx, into + len, &len);
        EVP_CIPHER_CTX_ctrl(raw.ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag);
        std::copy(tag, tag + 16, into + kMessage);
    };
    for (int i = 0; i < 16; ++i) seal_raw(0, out.data());
    t0 = Clock::now();
    for (std::size_t i = 0; i < messages; ++i) seal_raw(i, out.data());
    const auto raw_seal_time = Clock::now() - t0;
    Raw dec;
    EVP_DecryptInit_ex(dec.ctx, EVP_chacha20_poly1305(), nullptr, key, nullptr);
    Bytes back(kMessage);
    // The buffers are allocated once and filled again in each round, so the raw rounds allocate no
    // message buffers.
    for (std::size_t i = 0; i < kRound; ++i) stream.emplace_back(kMessage + 16);
    Clock::duration raw_open_time{};
    for (std::size_t done = 0; done < messages; done += kRound) {
        const std::size_t count = std::min(kRound, messages - done);
        for (std::size_t i = 0; i < count; ++i) seal_raw(done + i, stream[i].data());
        t0 = Clock::now();
        for (std::size_t i = 0; i < count; ++i) {
            set_nonce(done + i);
            const Bytes& m = stream[i];
            EVP_DecryptInit_ex(dec.ctx, nullptr, nullptr, nullptr, nonce);
            EVP_DecryptUpdate(dec.ctx, back.data(), &len, m.data(), static_cast<int>(kMessage));
            // The expected tag goes in before DecryptFinal, which returns 1 only when it matches
            // the data. The call takes a plain pointer, hence the cast.
            EVP_CIPHER_CTX_ctrl(dec.ctx, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<std::uint8_t*>(m.data()) + kMessage);
            if (EVP_DecryptFinal_ex(dec.ctx, back.data() + len, &len) != 1) throw std::runtime_error("raw open failed");
        }
        raw_open_time += Clock::now() - t0;
    }
    stream.clear();

    // All four rates cover the same number of plaintext bytes; the tags are not counted.
    const std::size_t bytes = messages * kMessage;
    const double seal = rate_mb(bytes, seal_time), open = rate_mb(bytes, open_time);
    const double raw_seal = rate_mb(bytes, raw_seal_time), raw_open = rate_mb(bytes, raw_open_time);
    const std::string note = fmt::format("{} messages of {} bytes", messages, kMessage);
    // Above 1 the session is faster than raw OpenSSL; 1,900 against 2,000 MB/s is 0.95 and just
    // meets the goal.
    emit({"Noise transport", "seal throughput", fmt::format("{:.0f} MB/s", seal),
          fmt::format("{:.0f} MB/s raw", raw_seal), fmt::format("{:.2f}×", seal / raw_seal), "≥ 0.95× raw",
          seal / raw_seal >= 0.95, note});
    emit({"Noise transport", "open throughput", fmt::format("{:.0f} MB/s", open),
          fmt::format("{:.0f} MB/s raw", raw_open), fmt::format("{:.2f}×", open / raw_open), "≥ 0.95× raw",
          open / raw_open >= 0.95, note});

    // The responder's handshake: the initiator's messages are made first.
    std::vector<Bytes> firsts;
    // One fresh message per handshake, all for the same agent key; each responder in the timed
    // loop reads one and is then used up.
    firsts.reserve(handshakes);
    for (std::size_t i = 0; i < handshakes; ++i) {
        auto initiator = must(InitiatorHandshake::create(agent.public_key), "initiator");
        firsts.push_back(must(initiator.write_initiator_msg(), "write e, es"));
    }
    // The running agent makes its static key object once per connection.
    const auto static_key = must(StaticKey::create(agent.private_key), "static key");
    t0 = Clock::now();
    for (const auto& first : firsts) {
        auto responder = must(ResponderHandshake::create(static_key), "responder");
        must_void(responder.read_initiator_msg(first), "read e, es");
        (void)must(responder.write_response_msg(), "write e, ee");
        (void)must(std::move(responder).into_transport(), "responder transport");
    }
    // The mean over the run: 2,000 handshakes in 0.3 s are 150 µs each.
    const double handshake_us =
        std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / static_cast<double>(handshakes);
    // The least it can cost: three X25519 operations (a key pair and two
    // agreements) with raw OpenSSL.
    EVP_PKEY* peer = nullptr;
    {
        EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr);
        EVP_PKEY_keygen_init(kctx);
        EVP_PKEY_keygen(kctx, &peer);
        EVP_PKEY_CTX_free(kctx);
    }
    t0 = Clock::now();
    // Each turn makes one key pair and runs two agreements with the same peer key, which was made
    // outside the clock. The secrets are dropped, since only the cost counts.
    for (std::size_t i = 0; i < handshakes; ++i) {
        EVP_PKEY* mine = nullptr;
        EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr);
        EVP_PKEY_keygen_init(kctx);
        EVP_PKEY_keygen(kctx, &mine);
        EVP_PKEY_CTX_free(kctx);
        for (int k = 0; k < 2; ++k) {
            EVP_PKEY_CTX* dctx = EVP_PKEY_CTX_new(mine, nullptr);
            unsigned char secret[32];
            std::size_t slen = sizeof secret;
            EVP_PKEY_derive_init(dctx);
            EVP_PKEY_derive_set_peer(dctx, peer);
            EVP_PKEY_derive(dctx, secret, &slen);
            EVP_PKEY_CTX_free(dctx);
        }
        EVP_PKEY_free(mine);
    }
    const double raw_us =
        std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / static_cast<double>(handshakes);
    EVP_PKEY_free(peer);
    // The goal is the fixed 200 µs; the ratio to raw OpenSSL is only shown.
    emit({"Noise transport", "responder handshake", fmt::format("{:.0f} µs", handshake_us),
          fmt::format("{:.0f} µs (3 raw X25519)", raw_us), fmt::format("{:.2f}×", handshake_us / raw_us), "≤ 200 µs",
          handshake_us <= 200.0, fmt::format("{} handshakes", handshakes)});
}

}  // namespace velmora::bench
