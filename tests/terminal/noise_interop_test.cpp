// Our responder and initiator against an independent Noise implementation
// (Debian's python3-dissononce), driven through noise_peer.py.

#include "terminal/noise/session.hpp"

#include "support/piped_child.hpp"
#include "terminal/hex.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace edge_terminal::noise {
namespace {

using test::bytes_of;
using test::from_hex;
using test::to_hex;

// noise_peer.py, which speaks one hex line per message on stdin/stdout.
class Peer {
public:
    // The Debian interpreter: the package installs the module for it.
    Peer(const std::string& role, const std::string& key_hex)
        : child_({"/usr/bin/python3", std::string(TERMINAL_TEST_DIR) + "/noise_peer.py", role, key_hex}) {}
    bool ok() const { return child_.ok(); }

    void say(ByteView msg) { child_.write_line(to_hex(msg)); }
    // The next line as bytes; fails the test on end of output.
    Bytes hear() {
        // The wait is limited to 30 seconds. A missing line is recorded with EXPECT because an
        // ASSERT macro cannot be used in a function that returns a value, so the test goes on with
        // an empty string.
        auto line = child_.read_line(std::chrono::seconds(30));
        EXPECT_TRUE(line) << "the peer stopped (is python3-dissononce installed?)";
        return from_hex(line.value_or(""));
    }
    // Closes the peer's input so that it ends.
    void finish() { child_.close_input(); }

private:
    velmora::test::PipedChild child_;
};

// Runs after either handshake. The peer speaks first, and its messages must be opened in the order
// they arrive because each one uses the next nonce.
void exchange_transport(NoiseSession& ours, Peer& peer) {
    for (int i = 0; i < 3; ++i) {
        auto pt = ours.open(peer.hear());
        ASSERT_TRUE(pt) << pt.error().message();
        EXPECT_EQ(*pt, bytes_of("peer message " + std::to_string(i)));
    }
    // The sizes cover both ends of the range: nothing at all, and 65519 bytes, which with the
    // 16-byte tag makes 65535.
    const std::vector<Bytes> ours_out = {Bytes{}, bytes_of("agent output"), Bytes(65519, 0x42)};
    for (const auto& m : ours_out) {
        auto ct = ours.seal(m);
        ASSERT_TRUE(ct);
        peer.say(*ct);
        // The peer answers each ciphertext with the plaintext it got from it, so this compares its
        // decryption with what was sealed.
        EXPECT_EQ(peer.hear(), m);
    }
    peer.finish();
}

TEST(NoiseInterop, IndependentInitiatorAgainstOurResponder) {
    auto kp = generate_keypair();
    ASSERT_TRUE(kp);
    Peer peer("initiator", to_hex(kp->public_key));
    ASSERT_TRUE(peer.ok());

    auto resp = ResponderHandshake::create(kp->private_key);
    ASSERT_TRUE(resp);
    auto read = resp->read_initiator_msg(peer.hear());
    ASSERT_TRUE(read) << read.error().message();
    auto reply = resp->write_response_msg();
    ASSERT_TRUE(reply);
    // 48 bytes are the 32-byte ephemeral key and the 16-byte tag of an empty payload.
    EXPECT_EQ(reply->size(), 48u);
    peer.say(*reply);
    auto session = std::move(*resp).into_transport();
    ASSERT_TRUE(session);
    exchange_transport(*session, peer);
}

// The roles are swapped, so the peer now needs the private key and our side only the public one.
TEST(NoiseInterop, OurInitiatorAgainstIndependentResponder) {
    auto kp = generate_keypair();
    ASSERT_TRUE(kp);
    Peer peer("responder", to_hex(kp->private_key));
    ASSERT_TRUE(peer.ok());

    auto init = InitiatorHandshake::create(kp->public_key);
    ASSERT_TRUE(init);
    auto m1 = init->write_initiator_msg(bytes_of("hello from the agent"));
    ASSERT_TRUE(m1);
    peer.say(*m1);
    // Two lines come back, in this order: the payload the peer decrypted, then its handshake
    // response.
    EXPECT_EQ(peer.hear(), bytes_of("hello from the agent"));
    auto payload = init->read_response_msg(peer.hear());
    ASSERT_TRUE(payload) << payload.error().message();
    EXPECT_EQ(*payload, bytes_of("hello from the responder"));
    auto session = std::move(*init).into_transport();
    ASSERT_TRUE(session);
    exchange_transport(*session, peer);
}

}  // namespace
}  // namespace edge_terminal::noise
