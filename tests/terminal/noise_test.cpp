/*
 * Checks the Noise handshake and the transport sessions it yields, at two levels: the general
 * handshake state against published-style test vectors, and the initiator and responder wrappers
 * built for the agent. A handshake is one message each way, after which each side is turned into a
 * session that seals and opens under a nonce counter of its own for each direction. Messages must
 * therefore be opened in the order they were sealed. The tests also pin down the exact error
 * texts, the size limits, and which failures leave an object usable and which end it.
 */
#include "terminal/noise/session.hpp"

#include "terminal/hex.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <optional>
#include <type_traits>

namespace edge_terminal::noise {
namespace {

using test::bytes_of;
using test::from_hex;
using test::to_hex;

std::string error_text(const NoiseError& e) { return e.message(); }

// Our initiator and responder with fresh keys, handshake done.
struct Pair {
    NoiseSession initiator;
    NoiseSession responder;
};

// Carries one handshake through in memory: the initiator writes, the responder reads and replies,
// the initiator reads, and only then are both turned into sessions. The checks are EXPECT because
// the function returns a value, which rules out ASSERT.
Pair connected_pair() {
    auto kp = generate_keypair();
    EXPECT_TRUE(kp);
    auto init = InitiatorHandshake::create(kp->public_key);
    auto resp = ResponderHandshake::create(kp->private_key);
    EXPECT_TRUE(init && resp);
    auto m1 = init->write_initiator_msg(bytes_of("hello"));
    EXPECT_TRUE(m1);
    EXPECT_TRUE(resp->read_initiator_msg(*m1));
    auto m2 = resp->write_response_msg();
    EXPECT_TRUE(m2);
    EXPECT_EQ(m2->size(), 48u);
    auto payload = init->read_response_msg(*m2);
    EXPECT_TRUE(payload);
    EXPECT_TRUE(payload->empty());
    // The call needs an rvalue because it uses up the handshake; the keys move into the session.
    auto i = std::move(*init).into_transport();
    auto r = std::move(*resp).into_transport();
    EXPECT_TRUE(i && r);
    return Pair{std::move(*i), std::move(*r)};
}

TEST(NoiseVectors, MatchByteForByte) {
    std::ifstream in(std::string(TERMINAL_TEST_DATA_DIR) + "/noise_nk_25519_chachapoly_blake2s.json");
    ASSERT_TRUE(in);
    const auto doc = nlohmann::json::parse(in);
    ASSERT_FALSE(doc["vectors"].empty());
    for (const auto& v : doc["vectors"]) {
        // Each vector has to be for the one protocol the code supports, since the wrappers further
        // down take no protocol name.
        ASSERT_EQ(v["protocol_name"], std::string(kProtocolName));
        const auto params = parse_params(v["protocol_name"].get<std::string>());
        ASSERT_TRUE(params);
        const auto& msgs = v["messages"];
        // The first two messages are the handshake; the transport loop starts at index 2.
        ASSERT_GE(msgs.size(), 2u);
        auto hex = [&](const nlohmann::json& j) { return from_hex(j.get<std::string>()); };

        // The framework, both roles, with the vector's prologue and ephemerals.
        HandshakeConfig ic;
        ic.role = Role::Initiator;
        // The prologue is not sent, but both sides mix it into the handshake hash, so a difference
        // between them makes decryption fail.
        ic.prologue = hex(v["init_prologue"]);
        Block rs{};
        const Bytes rs_bytes = hex(v["init_remote_static"]);
        std::copy(rs_bytes.begin(), rs_bytes.end(), rs.begin());
        // In the NK pattern the initiator knows the responder's static key beforehand, and has no
        // static key of its own.
        ic.remote_static = rs;
        // Ephemeral keys are normally random. Fixing them makes the output repeatable, so that it
        // can be compared byte for byte.
        ic.local_ephemeral = SecretKey(hex(v["init_ephemeral"]));
        HandshakeConfig rc;
        rc.role = Role::Responder;
        rc.prologue = hex(v["resp_prologue"]);
        auto resp_static = X25519Key::from_private(SecretKey(hex(v["resp_static"])));
        ASSERT_TRUE(resp_static);
        rc.local_static = std::make_shared<const X25519Key>(std::move(*resp_static));
        rc.local_ephemeral = SecretKey(hex(v["resp_ephemeral"]));
        auto init = HandshakeState::create(*params, ic);
        auto resp = HandshakeState::create(*params, rc);
        ASSERT_TRUE(init && resp);

        auto m0 = init->write_message(hex(msgs[0]["payload"]));
        ASSERT_TRUE(m0);
        // The expected ciphertext covers the whole message, ephemeral key included, so a change in
        // the key mixing or the layout shows up here.
        EXPECT_EQ(to_hex(*m0), msgs[0]["ciphertext"]);
        auto p0 = resp->read_message(*m0);
        ASSERT_TRUE(p0);
        EXPECT_EQ(to_hex(*p0), msgs[0]["payload"]);

        auto m1 = resp->write_message(hex(msgs[1]["payload"]));
        ASSERT_TRUE(m1);
        EXPECT_EQ(to_hex(*m1), msgs[1]["ciphertext"]);
        auto p1 = init->read_message(*m1);
        ASSERT_TRUE(p1);
        EXPECT_EQ(to_hex(*p1), msgs[1]["payload"]);

        EXPECT_TRUE(init->is_finished() && resp->is_finished());
        // Both sides must end with the same hash over the whole handshake, and it must be the
        // vector's. It is read before split() is called.
        EXPECT_EQ(to_hex(init->handshake_hash()), v["handshake_hash"]);
        EXPECT_EQ(to_hex(resp->handshake_hash()), v["handshake_hash"]);

        // Each side's split gives the pair of transport keys, one for each direction, from which a
        // session is made.
        auto it = init->split();
        auto rt = resp->split();
        ASSERT_TRUE(it && rt);
        NoiseSession is(std::move(*it)), rs_session(std::move(*rt));
        // Transport messages alternate, the initiator first.
        for (std::size_t i = 2; i < msgs.size(); ++i) {
            // Message 2 goes from initiator to responder, message 3 back, and so on. Each
            // direction counts its own nonces, so messages 2 and 4 use nonces 0 and 1 of the
            // initiator's direction.
            NoiseSession& sender = i % 2 == 0 ? is : rs_session;
            NoiseSession& receiver = i % 2 == 0 ? rs_session : is;
            auto ct = sender.seal(hex(msgs[i]["payload"]));
            ASSERT_TRUE(ct);
            EXPECT_EQ(to_hex(*ct), msgs[i]["ciphertext"]) << "message " << i;
            auto pt = receiver.open(*ct);
            ASSERT_TRUE(pt);
            EXPECT_EQ(to_hex(*pt), msgs[i]["payload"]);
        }

        // The agent's own handshake types, with the same pinned keys: the
        // initiator's first message is the vector's, the responder reads it
        // and answers with its ephemeral key and the tag of an empty payload.
        auto api_init = InitiatorHandshake::create(rs_bytes, {hex(v["init_prologue"]), hex(v["init_ephemeral"])});
        ASSERT_TRUE(api_init);
        auto api_m0 = api_init->write_initiator_msg(hex(msgs[0]["payload"]));
        ASSERT_TRUE(api_m0);
        EXPECT_EQ(to_hex(*api_m0), msgs[0]["ciphertext"]);
        auto api_resp =
            ResponderHandshake::create(hex(v["resp_static"]), {hex(v["resp_prologue"]), hex(v["resp_ephemeral"])});
        ASSERT_TRUE(api_resp);
        ASSERT_TRUE(api_resp->read_initiator_msg(*api_m0));
        auto reply = api_resp->write_response_msg();
        ASSERT_TRUE(reply);
        ASSERT_EQ(reply->size(), 48u);
        // Only the first 32 bytes, which are 64 hex digits, are compared: that is the ephemeral
        // key. The tag after it depends on the payload, which is empty here whatever the vector's
        // is.
        EXPECT_EQ(to_hex(ByteView(*reply).first(32)), msgs[1]["ciphertext"].get<std::string>().substr(0, 64));
        auto reply_payload = api_init->read_response_msg(*reply);
        ASSERT_TRUE(reply_payload) << reply_payload.error().message();
        EXPECT_TRUE(reply_payload->empty());
    }
}

TEST(NoiseSession, BothDirectionsWork) {
    auto [init, resp] = connected_pair();
    for (int round = 0; round < 3; ++round) {
        const Bytes up = bytes_of("keyboard " + std::to_string(round));
        auto ct = init.seal(up);
        ASSERT_TRUE(ct);
        // Sealing adds just the 16-byte tag. The nonce is not sent; both sides count it.
        EXPECT_EQ(ct->size(), up.size() + 16);
        auto pt = resp.open(*ct);
        ASSERT_TRUE(pt);
        EXPECT_EQ(*pt, up);

        const Bytes down = bytes_of("shell output " + std::to_string(round));
        auto ct2 = resp.seal(down);
        ASSERT_TRUE(ct2);
        auto pt2 = init.open(*ct2);
        ASSERT_TRUE(pt2);
        EXPECT_EQ(*pt2, down);
    }
}

TEST(NoiseSession, EmptyAndLargestMessages) {
    auto [init, resp] = connected_pair();
    auto empty = resp.seal({});
    ASSERT_TRUE(empty);
    // An empty plaintext still gets a tag, so it is a real message that uses a nonce.
    EXPECT_EQ(empty->size(), 16u);
    auto opened = init.open(*empty);
    ASSERT_TRUE(opened);
    EXPECT_TRUE(opened->empty());

    const Bytes largest(65519, 0x5A);
    auto big = init.seal(largest);
    ASSERT_TRUE(big);
    // 65519 plaintext bytes and 16 tag bytes make 65535, the longest message Noise allows.
    EXPECT_EQ(big->size(), 65535u);
    auto back = resp.open(*big);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, largest);

    // One byte more would give 65536, so it is refused before sealing.
    auto too_big = init.seal(Bytes(65520, 1));
    ASSERT_FALSE(too_big);
    EXPECT_EQ(error_text(too_big.error()), "noise: message too long");
    auto too_long = resp.open(Bytes(65536, 1));
    ASSERT_FALSE(too_long);
    EXPECT_EQ(error_text(too_long.error()), "noise: message too long");
    // Neither refusal used up a nonce.
    auto next = init.seal(bytes_of("after"));
    ASSERT_TRUE(next);
    // The initiator has sealed one message, so this one has nonce 1 on both sides. Had either
    // refusal moved a counter, the tag would not match.
    auto next_pt = resp.open(*next);
    ASSERT_TRUE(next_pt);
}

TEST(NoiseSession, ForgedMessagesDoNotDesynchroniseTheTunnel) {
    auto [init, resp] = connected_pair();
    auto m1 = init.seal(bytes_of("first"));
    auto m2 = init.seal(bytes_of("second"));
    // Both are sealed before either is opened, so m1 has nonce 0 and m2 nonce 1 while the receiver
    // still expects 0.
    ASSERT_TRUE(m1 && m2);

    Bytes flipped_body = *m1;
    flipped_body[0] ^= 1;
    Bytes flipped_tag = *m1;
    flipped_tag.back() ^= 0x80;
    // The 15-byte piece is one byte too short to hold even a tag. The last entry is a genuine
    // message, but it fails because it was sealed under nonce 1 and is tried under nonce 0.
    const Bytes forgeries[] = {flipped_body, flipped_tag,  Bytes(m1->begin(), m1->begin() + 15),
                               Bytes{},      Bytes(40, 0), *m2 /* out of order */};
    for (const auto& f : forgeries) {
        auto r = resp.open(f);
        ASSERT_FALSE(r) << to_hex(f);
        // Every forgery gives the same text, whether it is too short, altered or out of order.
        EXPECT_EQ(error_text(r.error()), "noise: decrypt error");
    }
    // After six refusals the receiver must still expect nonce 0. If a failed open advanced the
    // counter, one injected message would break all later traffic.
    auto p1 = resp.open(*m1);
    ASSERT_TRUE(p1);
    EXPECT_EQ(*p1, bytes_of("first"));
    auto p2 = resp.open(*m2);
    ASSERT_TRUE(p2);
    EXPECT_EQ(*p2, bytes_of("second"));
    // The receiver is now at nonce 2, so m1, sealed under nonce 0, no longer verifies.
    auto replay = resp.open(*m1);
    EXPECT_FALSE(replay) << "a replayed message does not open";
}

TEST(NoiseHandshake, EnforcesTheMessageOrder) {
    auto kp = generate_keypair();
    ASSERT_TRUE(kp);

    auto early = ResponderHandshake::create(kp->private_key);
    ASSERT_TRUE(early);
    // The responder's first step is a read, so a write is refused.
    auto w = early->write_response_msg();
    ASSERT_FALSE(w);
    EXPECT_EQ(error_text(w.error()), "noise: not our turn to write a handshake message");
    auto unfinished = std::move(*early).into_transport();
    ASSERT_FALSE(unfinished);
    EXPECT_EQ(error_text(unfinished.error()), "noise: handshake not finished");

    auto init = InitiatorHandshake::create(kp->public_key);
    auto resp = ResponderHandshake::create(kp->private_key);
    ASSERT_TRUE(init && resp);
    auto m1 = init->write_initiator_msg();
    ASSERT_TRUE(m1);
    // Without an argument the payload is empty, which leaves the 32-byte key and the 16-byte tag.
    EXPECT_EQ(m1->size(), 48u);
    auto again = init->write_initiator_msg();
    ASSERT_FALSE(again);
    EXPECT_EQ(error_text(again.error()), "noise: not our turn to write a handshake message");
    ASSERT_TRUE(resp->read_initiator_msg(*m1));
    // Having read the first message, the responder's turn is to write. The turn check refuses the
    // repeat before any decryption, hence this text and not a decrypt error.
    auto twice = resp->read_initiator_msg(*m1);
    ASSERT_FALSE(twice);
    EXPECT_EQ(error_text(twice.error()), "noise: not our turn to read a handshake message");
    // One message of two has been handled, so there are no transport keys to hand out yet.
    auto half = std::move(*resp).into_transport();
    ASSERT_FALSE(half);
    EXPECT_EQ(error_text(half.error()), "noise: handshake not finished");
}

// Two sessions with one set of keys would seal different messages under the
// same nonces: the keys are handed out once and sessions only move.
static_assert(!std::is_copy_constructible_v<NoiseSession> && !std::is_copy_assignable_v<NoiseSession>);
// Moving is the only way to pass a session on, so a move must not throw and lose it halfway.
static_assert(std::is_nothrow_move_constructible_v<NoiseSession> && std::is_nothrow_move_assignable_v<NoiseSession>);
static_assert(!std::is_copy_constructible_v<ResponderHandshake> && !std::is_copy_constructible_v<InitiatorHandshake>);
static_assert(!std::is_copy_constructible_v<CipherState>);

TEST(NoiseHandshake, HandsOutItsKeysOnce) {
    auto kp = generate_keypair();
    ASSERT_TRUE(kp);
    // One static key object serves several responders: it is passed by value or reference, never
    // moved, and is used again below.
    auto static_key = StaticKey::create(kp->private_key);
    ASSERT_TRUE(static_key);
    auto init = InitiatorHandshake::create(kp->public_key);
    auto resp = ResponderHandshake::create(*static_key);
    ASSERT_TRUE(init && resp);
    auto m1 = init->write_initiator_msg();
    ASSERT_TRUE(m1);
    ASSERT_TRUE(resp->read_initiator_msg(*m1));
    auto m2 = resp->write_response_msg();
    ASSERT_TRUE(m2);
    ASSERT_TRUE(init->read_response_msg(*m2));

    auto first = std::move(*resp).into_transport();
    ASSERT_TRUE(first);
    // Calling a moved-from handshake is deliberate here: it has to remember that its keys are gone
    // rather than make a second session with them.
    auto second = std::move(*resp).into_transport();
    ASSERT_FALSE(second);
    EXPECT_EQ(error_text(second.error()), "noise: handshake already used");
    // The used-up state is reported ahead of any complaint about whose turn it is.
    EXPECT_EQ(error_text(resp->write_response_msg().error()), "noise: handshake already used");
    EXPECT_EQ(error_text(resp->read_initiator_msg(*m1).error()), "noise: handshake already used");

    auto client = std::move(*init).into_transport();
    ASSERT_TRUE(client);
    auto client_again = std::move(*init).into_transport();
    ASSERT_FALSE(client_again);
    EXPECT_EQ(error_text(client_again.error()), "noise: handshake already used");

    // An unfinished handshake is used up by the refused call too.
    auto early = ResponderHandshake::create(*static_key);
    ASSERT_TRUE(early);
    EXPECT_EQ(error_text(std::move(*early).into_transport().error()), "noise: handshake not finished");
    EXPECT_EQ(error_text(early->read_initiator_msg(*m1).error()), "noise: handshake already used");

    // The sessions taken out first still work after the refused second calls.
    auto ct = client->seal(bytes_of("one"));
    ASSERT_TRUE(ct);
    auto pt = first->open(*ct);
    ASSERT_TRUE(pt);
    EXPECT_EQ(*pt, bytes_of("one"));
}

TEST(NoiseSession, AMovedSessionGoesOnAndTheOldOneIsDead) {
    auto [init, resp] = connected_pair();
    auto c1 = resp.seal(bytes_of("same"));
    ASSERT_TRUE(c1);
    std::optional<NoiseSession> held;
    held.emplace(std::move(resp));
    auto c2 = held->seal(bytes_of("same"));
    ASSERT_TRUE(c2);
    // Key and plaintext are the same, so only a changed nonce can make the ciphertexts differ.
    // Equal ones would mean the move had reset the counter.
    EXPECT_NE(*c1, *c2) << "the moved session goes on with the next nonce";

    // The moved-from session neither seals (in the clear or under a used
    // nonce) nor opens.
    auto dead = resp.seal(bytes_of("same"));
    ASSERT_FALSE(dead);
    EXPECT_EQ(error_text(dead.error()), "noise: no transport keys");
    EXPECT_FALSE(resp.open(*c1));

    // Moving an optional moves the session inside it, so this is a second move, again between two
    // messages.
    std::optional<NoiseSession> moved_again(std::move(held));
    auto p1 = init.open(*c1);
    auto p2 = init.open(*c2);
    ASSERT_TRUE(p1 && p2);
    // The third message has nonce 2. That the initiator opens all three in order shows that the
    // count ran on through both moves.
    auto c3 = moved_again->seal(bytes_of("third"));
    ASSERT_TRUE(c3);
    auto p3 = init.open(*c3);
    ASSERT_TRUE(p3);
    EXPECT_EQ(*p3, bytes_of("third"));
}

TEST(NoiseHandshake, RefusesBadInitiatorMessages) {
    auto kp = generate_keypair();
    auto stranger = generate_keypair();
    ASSERT_TRUE(kp && stranger);
    auto for_stranger = InitiatorHandshake::create(stranger->public_key);
    ASSERT_TRUE(for_stranger);
    // The message is well formed, but its key was derived with the stranger's public key, so our
    // responder computes another key and the tag fails.
    const auto wrong_key = for_stranger->write_initiator_msg(bytes_of("x"));
    ASSERT_TRUE(wrong_key);

    Bytes low_order(48, 0);  // an all-zero ephemeral key is a low-order point
    struct Row {
        Bytes message;
        std::string text;
    };
    // The shortest valid message is 48 bytes and the longest 65535, so 47 and 65536 lie just
    // outside. The all-zero message has a valid length and so gets as far as the key agreement,
    // which refuses it.
    const Row rows[] = {
        {*wrong_key, "noise: decrypt error"},  // made for another responder key
        {Bytes(47, 1), "noise: message too short"},
        {Bytes(65536, 1), "noise: message too long"},
        {low_order, "noise: dh failed"},
    };
    for (const auto& r : rows) {
        // Each row needs a new responder, because one failed read ends a handshake.
        auto resp = ResponderHandshake::create(kp->private_key);
        ASSERT_TRUE(resp);
        auto res = resp->read_initiator_msg(r.message);
        ASSERT_FALSE(res) << r.text;
        EXPECT_EQ(error_text(res.error()), r.text);
    }

    // A failed step ends the handshake for good.
    auto resp = ResponderHandshake::create(kp->private_key);
    ASSERT_TRUE(resp);
    ASSERT_FALSE(resp->read_initiator_msg(*wrong_key));
    auto init = InitiatorHandshake::create(kp->public_key);
    ASSERT_TRUE(init);
    auto good = init->write_initiator_msg();
    ASSERT_TRUE(good);
    // The message is valid for this key and would be accepted by a new responder; only the earlier
    // failure makes it refused.
    auto after = resp->read_initiator_msg(*good);
    ASSERT_FALSE(after);
    EXPECT_EQ(error_text(after.error()), "noise: handshake already failed");
}

TEST(NoiseKeys, GenerationAndKeyChecks) {
    auto a = generate_keypair();
    auto b = generate_keypair();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->private_key.size(), 32u);
    EXPECT_EQ(a->public_key.size(), 32u);
    EXPECT_NE(a->private_key, b->private_key);
    // The public key can be computed from the private one alone, and must match the generated
    // half.
    auto pub = public_key_of(a->private_key);
    ASSERT_TRUE(pub);
    EXPECT_EQ(*pub, a->public_key);

    // Keys must be exactly 32 bytes: one byte less, one more and none at all are refused, with
    // separate texts for private and public keys.
    EXPECT_EQ(error_text(public_key_of(Bytes(31, 1)).error()), "noise: invalid private key length");
    EXPECT_EQ(error_text(ResponderHandshake::create(Bytes(33, 1)).error()), "noise: invalid private key length");
    EXPECT_EQ(error_text(ResponderHandshake::create(Bytes{}).error()), "noise: invalid private key length");
    EXPECT_EQ(error_text(InitiatorHandshake::create(Bytes(31, 1)).error()), "noise: invalid public key length");

    EXPECT_EQ(NoiseError::invalid_params().message(), "invalid noise params");
    // Well-formed Noise names with another pattern, or another cipher and hash, are refused too;
    // the supported name is accepted.
    EXPECT_FALSE(parse_params("Noise_XX_25519_ChaChaPoly_BLAKE2s"));
    EXPECT_FALSE(parse_params("Noise_NK_25519_AESGCM_SHA256"));
    EXPECT_TRUE(parse_params(kProtocolName));
}

}  // namespace
}  // namespace edge_terminal::noise
