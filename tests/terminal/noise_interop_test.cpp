// Our responder and initiator against an independent Noise implementation
// (Debian's python3-dissononce), driven through noise_peer.py.

#include "terminal/noise/session.hpp"

#include "terminal/hex.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace edge_terminal::noise {
namespace {

using test::bytes_of;
using test::from_hex;
using test::to_hex;

// A child process that speaks one hex line per message on stdin/stdout.
class Peer {
public:
    Peer(const std::string& role, const std::string& key_hex) {
        // A peer that dies early must fail the test, not kill it.
        ::signal(SIGPIPE, SIG_IGN);
        int to_child[2], from_child[2];
        if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(to_child[0], 0);
            ::dup2(from_child[1], 1);
            const std::string script = std::string(TERMINAL_TEST_DIR) + "/noise_peer.py";
            // The Debian interpreter: the package installs the module for it.
            ::execl("/usr/bin/python3", "python3", script.c_str(), role.c_str(), key_hex.c_str(), nullptr);
            ::_exit(127);
        }
        ::close(to_child[0]);
        ::close(from_child[1]);
        in_ = ::fdopen(to_child[1], "w");
        out_ = ::fdopen(from_child[0], "r");
    }
    ~Peer() {
        if (in_) std::fclose(in_);
        if (out_) std::fclose(out_);
        if (pid_ > 0) {
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    bool ok() const { return pid_ > 0 && in_ && out_; }

    void say(ByteView msg) {
        std::fputs((to_hex(msg) + "\n").c_str(), in_);
        std::fflush(in_);
    }
    // The next line as bytes; fails the test on end of output.
    Bytes hear() {
        std::string line;
        int c = 0;
        while ((c = std::fgetc(out_)) != EOF && c != '\n') line += static_cast<char>(c);
        EXPECT_NE(c, EOF) << "the peer stopped (is python3-dissononce installed?)";
        return from_hex(line);
    }
    // Closes the peer's input so that it ends.
    void finish() {
        std::fclose(in_);
        in_ = nullptr;
    }

private:
    pid_t pid_ = -1;
    FILE* in_ = nullptr;
    FILE* out_ = nullptr;
};

void exchange_transport(NoiseSession& ours, Peer& peer) {
    for (int i = 0; i < 3; ++i) {
        auto pt = ours.open(peer.hear());
        ASSERT_TRUE(pt) << pt.error().message();
        EXPECT_EQ(*pt, bytes_of("peer message " + std::to_string(i)));
    }
    const std::vector<Bytes> ours_out = {Bytes{}, bytes_of("agent output"), Bytes(65519, 0x42)};
    for (const auto& m : ours_out) {
        auto ct = ours.seal(m);
        ASSERT_TRUE(ct);
        peer.say(*ct);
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
    EXPECT_EQ(reply->size(), 48u);
    peer.say(*reply);
    auto session = std::move(*resp).into_transport();
    ASSERT_TRUE(session);
    exchange_transport(*session, peer);
}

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
