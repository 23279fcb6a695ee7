#include "manager_client.hpp"
#include "processes.hpp"

#include "terminal/manager/manager.hpp"

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace edge_terminal::manager {
namespace {

using edge_terminal::test::eventually;
using edge_terminal::test::process_gone;
using edge_terminal::test::wait_ended;
using edge_terminal::test::wait_gone;
using frame::AppFrameKind;
using test::bytes_of;
using test::Client;
using test::ManagerHarness;
using test::text_of;
using velmora::test::LogCapture;
using velmora::test::ScopedEnv;
using velmora::test::TempDir;

// The defaults with /bin/sh as the shell, whatever the environment says.
// Ended sessions are never stopped by force: their shells have to go by the
// terminal's hang-up.
TerminalConfig shell_config() {
    TerminalConfig config;
    config.shell_argv = {"/bin/sh"};
    config.working_dir = "/";
    config.hangup_grace = std::chrono::hours(1);
    return config;
}

// The same, with the reaper looking every 50 ms.
TerminalConfig reaping_config() {
    TerminalConfig config = shell_config();
    config.reap_period = std::chrono::milliseconds(50);
    return config;
}

bool logged(const LogCapture& log, const std::string& line) {
    const auto lines = log.lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Printable bytes in a pattern that shows a loss or a reordering.
std::string pattern(std::size_t size) {
    std::string s(size, ' ');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(33 + (i * 7 + i / 4093) % 94);
    return s;
}

// Sends `text` to the session as data frames of at most 60,000 bytes.
void paste(ManagerHarness& h, Client& c, const std::string& session_id, const std::string& text) {
    for (std::size_t at = 0; at < text.size(); at += 60'000) h.type(c, session_id, text.substr(at, 60'000));
}

TEST(TerminalManager, HandshakeAnswerAndEveryLaterFrameCarryTheHandshakeCounter) {
    ManagerHarness h(shell_config());
    h.verifier().admit("tok-s", "s");
    Client c = ManagerHarness::client(0xA1);
    // The answer: kind Handshake, the tunnel's id, the request's counter.
    h.handshake(c, 0x01020304);
    // The client's transport envelopes carry another counter; every answer
    // (the harness checks each) carries the handshake's.
    EXPECT_EQ(h.open(c, "s", "tok-s"), 0);
    h.type(c, "s", "echo ok-$((20+1))\n");
    h.output_until(c, "s", "ok-21");

    // A second handshake's counter holds from then on.
    h.handshake(c, 0xFFFFFFFF);
    h.round_trip(c);
}

TEST(TerminalManager, ShellRunsCommandsOnATerminalThatFollowsTheClientsSize) {
    ManagerHarness h(shell_config());
    h.verifier().admit("tok-big", "big");
    h.verifier().admit("", "small");
    Client c = ManagerHarness::client(1);
    h.handshake(c);

    ASSERT_EQ(h.open(c, "big", "tok-big", 100, 40), 0);
    h.type(c, "big", "echo sum-$((40+2)); stty size\n");
    EXPECT_NE(h.output_until(c, "big", "40 100").find("sum-42"), std::string::npos);
    h.send(c, AppFrameKind::Resize, "big", {0, 120, 0, 50});
    h.send(c, AppFrameKind::Resize, "big", {0, 10, 0});  // too short: ignored
    h.type(c, "big", "stty size\n");
    h.output_until(c, "big", "50 120");

    // An Open payload under 6 bytes: 80x24 and no token (which this verifier
    // takes for "small").
    h.send(c, AppFrameKind::Open, "small", {0, 100, 0, 40, 0});
    EXPECT_EQ(h.expect_frame(c, AppFrameKind::OpenAck, "small").payload, Bytes{0});
    h.type(c, "small", "stty size\n");
    h.output_until(c, "small", "24 80");

    // Data for a session that is not open goes nowhere.
    h.type(c, "nobody", "echo never\n");
    h.round_trip(c);
    EXPECT_EQ(c.output.count("nobody"), 0U);
}

TEST(TerminalManager, OpenIsAcknowledgedWithTheAdmissionStatus) {
    ManagerHarness h(shell_config());
    for (const std::string sid : {"a1", "a2", "a3", "a4", "a5", "b1", "b2", "b3", "b4", "b5", "c1"})
        h.verifier().admit("tok-" + sid, sid);
    Client a = ManagerHarness::client(0xA);
    Client b = ManagerHarness::client(0xB);
    Client c = ManagerHarness::client(0xC);
    for (Client* each : {&a, &b, &c}) h.handshake(*each);

    EXPECT_EQ(h.open(a, "a1", "tok-b1"), 1);  // a token for another session
    for (const std::string sid : {"a1", "a2", "a3", "a4"}) EXPECT_EQ(h.open(a, sid, "tok-" + sid), 0) << sid;
    EXPECT_EQ(h.open(a, "a5", "tok-a5"), 2);
    for (const std::string sid : {"b1", "b2", "b3", "b4"}) EXPECT_EQ(h.open(b, sid, "tok-" + sid), 0) << sid;
    // Eight in all: a third tunnel is refused for the total, a full one for its own limit.
    EXPECT_EQ(h.open(c, "c1", "tok-c1"), 3);
    EXPECT_EQ(h.open(b, "b5", "tok-b5"), 2);

    // Open already: Ok, without a token check, and the same shell.
    const pid_t pid = h.shell_pid(a, "a1");
    const int checks = h.verifier().verify_calls();
    EXPECT_EQ(h.open(a, "a1", "forged"), 0);
    EXPECT_EQ(h.verifier().verify_calls(), checks);
    EXPECT_EQ(h.shell_pid(a, "a1"), pid);
}

TEST(TerminalManager, TheFirstIdentityATokenNamesIsBoundToItsTunnel) {
    ManagerHarness h(shell_config());
    h.verifier().admit("tok-x1", "x1", "alice");
    h.verifier().admit("tok-x2", "x2", "bob");
    h.verifier().admit("tok-x3", "x3", "alice");
    h.verifier().admit("tok-x4", "x4");
    h.verifier().admit("tok-y1", "y1", "bob");
    Client x = ManagerHarness::client(1);
    Client y = ManagerHarness::client(2);
    h.handshake(x);
    h.handshake(y);
    EXPECT_EQ(h.open(x, "x1", "tok-x1"), 0);
    EXPECT_EQ(h.open(x, "x2", "tok-x2"), 4);
    EXPECT_EQ(h.open(x, "x3", "tok-x3"), 0);
    EXPECT_EQ(h.open(x, "x4", "tok-x4"), 0);  // no identity: no check
    EXPECT_EQ(h.open(y, "y1", "tok-y1"), 0);  // another tunnel binds its own
}

TEST(TerminalManager, ANewHandshakeLeavesShellsDetachedUntilAValidOpen) {
    LogCapture log;
    TempDir dir;
    ManagerHarness h(shell_config());
    Client first = h.connect(1, {"s"});
    const pid_t pid = h.shell_pid(first, "s");

    // Anyone may handshake on a known tunnel id; the shell stays, but takes
    // no input from that peer and cannot be closed by it.
    Client later = ManagerHarness::client(1);
    h.handshake(later);
    EXPECT_TRUE(logged(log,
                       "WARN: terminal: new handshake on a tunnel with 1 open sessions; they are detached until "
                       "opened again with a valid token"));
    const std::string marker = (dir / "detached-input-ran").string();
    h.type(later, "s", "touch " + marker + "\n");
    h.send(later, AppFrameKind::Close, "s");
    h.round_trip(later);
    EXPECT_FALSE(process_gone(pid));

    // Only an Open with a valid token hands the shell over.
    EXPECT_EQ(h.open(later, "s", "forged"), 1);
    EXPECT_EQ(h.open(later, "s", "tok-s"), 0);
    EXPECT_EQ(h.shell_pid(later, "s"), pid);
    h.type(later, "s", "test -e " + marker + " && echo RAN || echo NOT-$((1+1))\n");
    h.output_until(later, "s", "NOT-2");
}

TEST(TerminalManager, TunnelsWithoutAnAdmittedSessionGiveUpTheirSlotsToNewOnes) {
    LogCapture log;
    ManagerHarness h(shell_config());
    Client first = h.connect(1, {"s1"});  // the oldest, and admitted
    std::vector<Client> anonymous;
    for (const int tag : {2, 3, 4}) {
        anonymous.push_back(ManagerHarness::client(static_cast<std::uint8_t>(tag)));
        h.handshake(anonymous.back());
    }

    // All four slots are taken: the oldest tunnel on which no session was
    // opened makes room for a fifth, and only it.
    Client fifth = ManagerHarness::client(5);
    h.handshake(fifth);
    EXPECT_TRUE(
        logged(log, "WARN: terminal: all 4 tunnels taken; dropping the oldest one without an admitted session"));
    h.send(anonymous[0], AppFrameKind::Ping, "", bytes_of("still there?"));
    h.round_trip(anonymous[1]);
    EXPECT_FALSE(h.envelope_waits(anonymous[0].id));
    h.verifier().admit("tok-s5", "s5");
    EXPECT_EQ(h.open(fifth, "s5", "tok-s5"), 0);
    h.type(first, "s1", "echo fi$((2+3))rst\n");
    h.output_until(first, "s1", "fi5rst");

    // Once a session was opened on every tunnel, a new one is refused; a new
    // handshake on a known id never is.
    for (const std::string sid : {"s3", "s4"}) h.verifier().admit("tok-" + sid, sid);
    EXPECT_EQ(h.open(anonymous[1], "s3", "tok-s3"), 0);
    EXPECT_EQ(h.open(anonymous[2], "s4", "tok-s4"), 0);
    h.send(anonymous[2], AppFrameKind::Close, "s4");  // admitted for good, with or without sessions
    const Client sixth = ManagerHarness::client(6);
    h.send_envelope(frame::encode_envelope(frame::EnvelopeKind::Handshake, sixth.id, 0, h.initiator_hello()));
    h.round_trip(first);
    EXPECT_FALSE(h.envelope_waits(sixth.id));
    EXPECT_TRUE(logged(log, "WARN: terminal: refusing new tunnel, 4 already connected (max_tunnels)"));
    Client again = ManagerHarness::client(4);
    h.handshake(again);
    h.round_trip(again);
}

TEST(TerminalManager, ATunnelWithoutAnAdmittedSessionIsReapedAfterItsOwnShortIdleTime) {
    LogCapture log;
    TerminalConfig config = reaping_config();
    config.anonymous_ttl = std::chrono::seconds(1);
    ManagerHarness h(config);
    // Admitted, then left without sessions: it keeps the idle time of 300 s.
    Client admitted = h.connect(1, {"s"});
    h.send(admitted, AppFrameKind::Close, "s");
    Client anonymous = ManagerHarness::client(2);
    h.handshake(anonymous);

    EXPECT_TRUE(log.wait_for("INFO: terminal: reaped idle tunnel with no sessions"));
    h.send(anonymous, AppFrameKind::Ping, "", bytes_of("still there?"));
    h.round_trip(admitted);
    EXPECT_FALSE(h.envelope_waits(anonymous.id));
}

TEST(TerminalManager, AFailedHandshakeLeavesAWorkingTunnelAndItsShellsAsTheyWere) {
    LogCapture log;
    ManagerHarness h(shell_config());
    Client c = h.connect(1, {"s"});
    Client other = h.connect(2, {});
    const pid_t pid = h.shell_pid(c, "s");

    const Bytes garbage = bytes_of("not a handshake");
    h.send_envelope(frame::encode_envelope(frame::EnvelopeKind::Handshake, c.id, 0, garbage));
    h.send_envelope(frame::encode_envelope(frame::EnvelopeKind::Handshake, ManagerHarness::client(3).id, 0, garbage));
    h.round_trip(other);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2U) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0].rfind("WARN: terminal: handshake failed, keeping the working tunnel: noise: ", 0), 0U)
        << lines[0];
    EXPECT_EQ(lines[1].rfind("WARN: terminal: handshake failed, dropping tunnel: noise: ", 0), 0U) << lines[1];

    // The same keys, the same shell, still attached.
    h.type(c, "s", "echo st$((1+1))ll\n");
    h.output_until(c, "s", "st2ll");
    EXPECT_EQ(h.shell_pid(c, "s"), pid);
}

TEST(TerminalManager, BadInputIsDroppedAndTheConnectionGoesOn) {
    LogCapture log;
    ManagerHarness h(shell_config());
    Client c = h.connect(1, {"s"});
    auto transport = [&c](Bytes body) { return frame::encode_envelope(frame::EnvelopeKind::Transport, c.id, 0, body); };
    auto sealed = [&c](Bytes plain) { return *c.noise->seal(plain); };

    h.send_envelope(Bytes(5, 2));
    h.send_envelope(frame::encode_envelope(frame::EnvelopeKind::Transport, ManagerHarness::client(9).id, 0,
                                           bytes_of("no such tunnel")));
    h.send_envelope(transport(Bytes(40, 7)));
    h.send_envelope(transport(sealed({9, 0, 0})));
    for (int i = 0; i < 18; ++i) h.send(c, AppFrameKind::Data, "s", Bytes(60'000, 'x'), true);
    h.round_trip(c);
    // (The cipher's own words after "noise: " are the Noise layer's.)
    const std::vector<std::string> expected = {
        "WARN: terminal: dropping undecodable envelope: buffer too short: need 22 bytes, got 5",
        "WARN: terminal: inbound decrypt failed on tunnel: noise: ",
        "WARN: terminal: inbound app frame decode failed: unknown app-frame type 9",
        "WARN: terminal: reassembly failed: reassembled frame exceeded cap of 1048576 bytes",
    };
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), expected.size()) << ::testing::PrintToString(lines);
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].rfind(expected[i], 0), 0U) << lines[i];

    // The shell never saw the fragments, and still answers.
    h.type(c, "s", "echo fi$((1+2))ne\n");
    EXPECT_EQ(h.output_until(c, "s", "fi3ne").find('x'), std::string::npos);

    // A Close envelope ends the tunnel with its shells; nothing is sent back.
    const pid_t pid = h.shell_pid(c, "s");
    h.send_envelope(frame::encode_envelope(frame::EnvelopeKind::Close, c.id, 0, {}));
    EXPECT_TRUE(wait_gone(pid));
}

TEST(TerminalManager, AShellThatCannotStartEndsOnlyItsSession) {
    LogCapture log;
    TerminalConfig config = shell_config();
    config.shell_argv = {"/nonexistent/shell"};
    ManagerHarness h(config);
    Client c = h.connect(1, {"s"});
    h.type(c, "s", "echo into nothing\n");
    h.expect_frame(c, AppFrameKind::Close, "s");
    EXPECT_TRUE(
        log.wait_for("ERROR: terminal session s: shell '/nonexistent/shell' failed: failed to spawn shell: No such "
                     "file or directory"));
    h.round_trip(c);
}

TEST(TerminalManager, PingsAreEchoedAndOneTooLargeToEchoIsDroppedAlone) {
    LogCapture log;
    ManagerHarness h(shell_config());
    Client c = h.connect(1, {"s"});

    h.send(c, AppFrameKind::Ping, "nobody", bytes_of("anyone there?"));
    EXPECT_EQ(text_of(h.expect_frame(c, AppFrameKind::Ping, "nobody").payload), "anyone there?");

    // Gathered from fragments, 80,100 bytes: more than one message carries.
    h.send(c, AppFrameKind::Ping, "s", Bytes(40'000, 'x'), true);
    h.send(c, AppFrameKind::Ping, "s", Bytes(40'000, 'y'), true);
    h.send(c, AppFrameKind::Ping, "s", Bytes(100, 'z'));
    h.send(c, AppFrameKind::Ping, "s", bytes_of("small"));
    EXPECT_EQ(text_of(h.expect_frame(c, AppFrameKind::Ping, "s").payload), "small");
    EXPECT_TRUE(logged(log, "WARN: terminal session s: dropping ping of 80100 bytes: too large to echo"));
    h.type(c, "s", "echo al$((0+1))ve\n");
    h.output_until(c, "s", "al1ve");
}

TEST(TerminalManager, OutputAlreadyQueuedIsCoalescedPerSession) {
    TerminalConfig config = shell_config();
    config.reap_period = std::chrono::hours(1);  // no tick among the queued output
    ManagerHarness h(config);
    Client c = ManagerHarness::client(1);
    c.data_as_frames = true;
    h.handshake(c);

    auto output = [&c](const std::string& session_id, char fill, std::size_t size) {
        SessionEvent event;
        event.tunnel_id = Bytes(c.id.begin(), c.id.end());
        event.session_id = bytes_of(session_id);
        event.frame = framing::TerminalFrame(framing::Data{Bytes(size, static_cast<std::uint8_t>(fill))});
        return Signal(std::move(event));
    };
    // The manager waits inside a token check while the output queues up.
    auto queue_while_busy = [&](std::vector<Signal> events) {
        h.verifier().hold_next();
        h.send(c, AppFrameKind::Open, "busy");
        h.verifier().wait_held();
        for (auto& e : events) EXPECT_TRUE(h.runtime().run(h.inbound().post(std::move(e))));
        h.verifier().release();
        EXPECT_EQ(h.expect_frame(c, AppFrameKind::OpenAck, "busy").payload, Bytes{1});
    };
    auto next_data = [&h, &c](const std::string& session_id) {
        return text_of(h.expect_frame(c, AppFrameKind::Data, session_id).payload);
    };

    std::vector<Signal> three;
    for (char fill : {'a', 'b', 'c'}) three.push_back(output("out", fill, 8192));
    queue_while_busy(std::move(three));
    EXPECT_EQ(next_data("out"), std::string(8192, 'a') + std::string(8192, 'b'));
    EXPECT_EQ(next_data("out"), std::string(8192, 'c'));

    // Another session's output ends the gathering, and goes next.
    std::vector<Signal> mixed;
    mixed.push_back(output("out", 'd', 100));
    mixed.push_back(output("other", 'e', 100));
    mixed.push_back(output("out", 'f', 100));
    queue_while_busy(std::move(mixed));
    while (c.frames.size() < 3) h.pump(c);
    ASSERT_EQ(c.frames.size(), 3U);
    EXPECT_EQ(text_of(c.frames[0].session_id) + ":" + text_of(c.frames[0].payload), "out:" + std::string(100, 'd'));
    EXPECT_EQ(text_of(c.frames[1].session_id) + ":" + text_of(c.frames[1].payload), "other:" + std::string(100, 'e'));
    EXPECT_EQ(text_of(c.frames[2].session_id) + ":" + text_of(c.frames[2].payload), "out:" + std::string(100, 'f'));
}

TEST(TerminalManager, IdleSessionsAndThenTheirEmptyTunnelAreReaped) {
    LogCapture log;
    TerminalConfig config = reaping_config();
    config.idle_ttl = std::chrono::seconds(1);
    ManagerHarness h(config);
    Client c = h.connect(1, {"idle"});
    const pid_t pid = h.shell_pid(c, "idle");

    h.expect_frame(c, AppFrameKind::Close, "idle");
    EXPECT_TRUE(logged(log, "INFO: terminal session idle: reaped after 1s idle (client gone)"));
    EXPECT_TRUE(log.wait_for("INFO: terminal: reaped idle tunnel with no sessions"));
    EXPECT_TRUE(wait_gone(pid));
}

TEST(TerminalManager, AShellThatExitsEndsItsSessionThoughAJobItLeftHoldsTheTerminal) {
    TerminalConfig config = shell_config();
    config.hangup_grace = std::chrono::milliseconds(200);
    ManagerHarness h(config);
    Client c = h.connect(1, {"s"});
    const pid_t shell = h.shell_pid(c, "s");
    const pid_t job = h.printed_pid(c, "s", "sleep 120 & echo JOB=$!x$((6*7))", "JOB");

    // More output than the terminal holds, then the shell's exit: all of it
    // comes before the Close.
    h.type(c, "s", "seq 1 5000; echo DO\"\"NE; exit\n");
    h.expect_frame(c, AppFrameKind::Close, "s");
    EXPECT_NE(c.output["s"].find("\r\n5000\r\nDONE\r\n"), std::string::npos);
    EXPECT_TRUE(wait_gone(shell));
    EXPECT_TRUE(wait_ended(job));
    h.round_trip(c);
}

TEST(TerminalManager, EveryProcessOfAnEndedSessionIsKilledAfterTheGrace) {
    TerminalConfig config = shell_config();
    config.hangup_grace = std::chrono::milliseconds(200);
    ManagerHarness h(config);
    Client c = h.connect(1, {"s"});
    const pid_t shell = h.shell_pid(c, "s");
    // A job of its own process group that ignores the hang-up.
    const pid_t job = h.printed_pid(c, "s", "set -m; (trap '' HUP; exec sleep 1234) & echo JOB=$!x$((6*7))", "JOB");
    const std::string comm = "/proc/" + std::to_string(job) + "/comm";
    ASSERT_TRUE(eventually([&comm] { return velmora::test::read_file(comm) == "sleep\n"; }));
    ASSERT_NE(::getpgid(job), shell);

    h.send(c, AppFrameKind::Close, "s");
    EXPECT_TRUE(wait_gone(shell));
    EXPECT_TRUE(wait_ended(job));
}

TEST(TerminalManager, APasteComesBackWholeWhileAnotherSessionAnswers) {
    ManagerHarness h(shell_config());
    Client c = h.connect(1, {"paste", "other"});
    // cat on a raw terminal gives back exactly what it is given.
    h.type(c, "paste", "stty raw -echo; echo RE\"\"ADY; exec cat\n");
    h.output_until(c, "paste", "READY\n");
    c.output.erase("paste");

    const std::string text = pattern(4 * 1024 * 1024);
    paste(h, c, "paste", text);
    h.type(c, "other", "echo ot$((1+1))her\n");
    h.output_until(c, "other", "ot2her");
    while (c.output["paste"].size() < text.size()) h.pump(c);
    EXPECT_EQ(c.output["paste"].size(), text.size());
    EXPECT_TRUE(c.output["paste"] == text);
}

TEST(TerminalManager, AShellThatTakesNoInputStallsNoOtherAndEndsAloneWhenItsQueueIsFull) {
    LogCapture log;
    TerminalConfig config = shell_config();
    // Its shell server waits to write to a terminal that no one reads: it
    // cannot see its input end, and is stopped.
    config.hangup_grace = std::chrono::milliseconds(100);
    ManagerHarness h(config);
    Client c = h.connect(1, {"stuck", "other"});
    const pid_t pid = h.shell_pid(c, "stuck");
    // A raw terminal keeps all it is given; sleep reads none of it.
    h.type(c, "stuck", "stty raw -echo; echo ST\"\"UCK; exec sleep 1000\n");
    h.output_until(c, "stuck", "STUCK\n");

    paste(h, c, "stuck", pattern(1024 * 1024));
    h.type(c, "other", "echo fi$((2+3))ne\n");
    h.output_until(c, "other", "fi5ne");
    EXPECT_FALSE(process_gone(pid));

    paste(h, c, "stuck", pattern(5 * 1024 * 1024));
    h.expect_frame(c, AppFrameKind::Close, "stuck");
    EXPECT_TRUE(logged(log,
                       "WARN: terminal session stuck: the shell does not take its input and the queue is full; "
                       "closing the session"));
    EXPECT_TRUE(wait_gone(pid));
    h.type(c, "other", "echo st$((1+1))ll\n");
    h.output_until(c, "other", "st2ll");
}

TEST(TerminalManager, ASessionIdOpenedAgainIsNotEndedByItsPredecessor) {
    ManagerHarness h(shell_config());
    Client c = h.connect(1, {"s"});
    const pid_t old_pid = h.shell_pid(c, "s");

    // Closed and opened again before the old shell has ended.
    h.send(c, AppFrameKind::Close, "s");
    ASSERT_EQ(h.open(c, "s", "tok-s"), 0);
    const pid_t new_pid = h.shell_pid(c, "s");
    EXPECT_NE(new_pid, old_pid);
    EXPECT_TRUE(wait_gone(old_pid));

    h.type(c, "s", "echo st$((0+1))ll here\n");
    h.output_until(c, "s", "st1ll here");
    EXPECT_FALSE(process_gone(new_pid));
    EXPECT_TRUE(std::none_of(c.frames.begin(), c.frames.end(),
                             [](const frame::AppFrame& f) { return f.kind == AppFrameKind::Close; }));
}

TEST(TerminalManager, EndingTheConnectionEndsEveryShell) {
    for (const bool cancelled : {false, true}) {
        ManagerHarness h(shell_config());
        Client one = h.connect(1, {"a"});
        Client two = h.connect(2, {"b"});
        const pid_t a = h.shell_pid(one, "a");
        const pid_t b = h.shell_pid(two, "b");

        if (cancelled) {
            h.cancel();
        } else {
            auto result = h.finish();  // the transport's sender is gone
            EXPECT_TRUE(result) << result.error().message();
        }
        EXPECT_TRUE(wait_gone(a)) << cancelled;
        EXPECT_TRUE(wait_gone(b)) << cancelled;
        EXPECT_TRUE(h.inbound().closed());
        Bytes late;
        EXPECT_FALSE(h.outbound().try_send(late));
    }
}

TEST(TerminalManager, AnOutboundQueueClosedUnderItEndsTheConnection) {
    ManagerHarness h(shell_config());
    h.outbound().close();
    h.send_envelope(
        frame::encode_envelope(frame::EnvelopeKind::Handshake, ManagerHarness::client(1).id, 0, h.initiator_hello()));
    auto result = h.finish();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, TunnelError::Kind::OutboundClosed);
    EXPECT_EQ(result.error().message(), "outbound channel closed");
}

TEST(TerminalManager, IdleTimeOutComesFromTheEnvironment) {
    struct Case {
        const char* value;
        std::chrono::seconds ttl;
        std::string warning;  // empty: none
    };
    const std::string tail = " is not a positive integer; using default 300s";
    const std::vector<Case> cases = {
        {nullptr, std::chrono::seconds(300), ""},
        {" 45 ", std::chrono::seconds(45), ""},
        {"+45", std::chrono::seconds(45), ""},
        {"\t7\n", std::chrono::seconds(7), ""},
        {"18446744073709551615", std::chrono::seconds(9'223'372'036), ""},  // held to what the clock can add
        {"\xff", std::chrono::seconds(300), ""},                            // not Unicode: no message
        {"0", std::chrono::seconds(300), "WARN: TERMINAL_IDLE_TTL_SECS=\"0\"" + tail},
        {"-5", std::chrono::seconds(300), "WARN: TERMINAL_IDLE_TTL_SECS=\"-5\"" + tail},
        {"abc", std::chrono::seconds(300), "WARN: TERMINAL_IDLE_TTL_SECS=\"abc\"" + tail},
        {"", std::chrono::seconds(300), "WARN: TERMINAL_IDLE_TTL_SECS=\"\"" + tail},
        {"++45", std::chrono::seconds(300), "WARN: TERMINAL_IDLE_TTL_SECS=\"++45\"" + tail},
        {"4 5", std::chrono::seconds(300), "WARN: TERMINAL_IDLE_TTL_SECS=\"4 5\"" + tail},
        {"18446744073709551616", std::chrono::seconds(300),
         "WARN: TERMINAL_IDLE_TTL_SECS=\"18446744073709551616\"" + tail},
        {" 9\t", std::chrono::seconds(9), ""},
    };
    for (const auto& c : cases) {
        LogCapture log;
        const ScopedEnv env("TERMINAL_IDLE_TTL_SECS", c.value);
        const TerminalConfig config = TerminalConfig::defaults();
        const std::string shown = c.value ? c.value : "<unset>";
        EXPECT_EQ(config.idle_ttl, c.ttl) << shown;
        const auto lines = log.lines();
        if (c.warning.empty()) {
            EXPECT_TRUE(lines.empty()) << shown;
        } else {
            EXPECT_EQ(lines, std::vector<std::string>{c.warning}) << shown;
        }
    }
    // The rest of the defaults.
    const TerminalConfig config = TerminalConfig::defaults();
    EXPECT_EQ(config.shell_argv, (std::vector<std::string>{"/bin/bash", "-l"}));
    EXPECT_EQ(config.working_dir, "/root");
    EXPECT_EQ(config.max_sessions_total, 8U);
    EXPECT_EQ(config.max_sessions_per_tunnel, 4U);
    EXPECT_EQ(config.max_tunnels, 4U);
}

}  // namespace
}  // namespace edge_terminal::manager
