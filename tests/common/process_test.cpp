#include "common/process.hpp"
#include "support/eventually.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace velmora::common {
namespace {

using namespace std::chrono_literals;

// The state letter and session id from a /proc/<pid>/stat line:
// "pid (comm) state ppid pgrp session ...", where comm may hold spaces.
struct Stat {
    char state = '?';
    long session = 0;
};
Stat parse_stat(const std::string& line) {
    std::istringstream rest(line.substr(line.rfind(')') + 1));
    Stat s;
    long ppid = 0, pgrp = 0;
    rest >> s.state >> ppid >> pgrp >> s.session;
    return s;
}
// None when the process is gone (a zombie still has its entry).
std::optional<Stat> stat_of(long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    return parse_stat(line);
}

// True once the process is dead (gone, or a zombie of whoever adopted it),
// waiting at most 10 s for a signal already sent to take effect.
bool ends(long pid) {
    return test::eventually([&] {
        const auto s = stat_of(pid);
        return !s || s->state == 'Z' || s->state == 'X';
    });
}

TEST(Process, CapturesBothStreamsAndTheExitStatus) {
    auto r = run_process({"sh", "-c", "printf out; printf err >&2; exit 3"});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->exit_code, 3);
    EXPECT_FALSE(r->success());
    EXPECT_EQ(r->out, "out");
    EXPECT_EQ(r->err, "err");
}

TEST(Process, AFailureToStartIsAnErrorNotAStatus) {
    auto r = run_process({"velmora-no-such-program", "-a"});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("velmora-no-such-program"), std::string::npos);
}

TEST(Process, SignalledProgramHasNoExitCode) {
    auto r = run_process({"sh", "-c", "kill -TERM $$"});
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->exit_code.has_value());
    EXPECT_EQ(r->signal, 15);
}

TEST(Process, LargeOutputOnBothStreamsDoesNotDeadlock) {
    // More than a pipe holds, on both streams at once.
    auto r = run_process({"sh", "-c", "head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2"});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out.size(), 300000u);
    EXPECT_EQ(r->err.size(), 300000u);
}

TEST(Process, InputIsWrittenAndClosed) {
    ProcessOptions opts;
    opts.input = std::string(200000, 'x');
    auto r = run_process({"wc", "-c"}, opts);
    ASSERT_TRUE(r);
    EXPECT_EQ(std::stoul(r->out), 200000u);
    // Without input the program reads an empty stream instead of the agent's own.
    auto empty = run_process({"wc", "-c"});
    ASSERT_TRUE(empty);
    EXPECT_EQ(std::stoul(empty->out), 0u);
}

TEST(Process, ChildInheritsNoDescriptorBeyondTheStandardThree) {
    // Descriptors without close-on-exec, as Asio opens its sockets.
    const int plain = ::open("/dev/null", O_RDONLY);
    ASSERT_GT(plain, 2);
    ASSERT_EQ(::fcntl(plain, F_GETFD) & FD_CLOEXEC, 0);
    boost::asio::io_context ctx;
    boost::asio::ip::tcp::acceptor acceptor(ctx, {boost::asio::ip::make_address("127.0.0.1"), 0});
    ASSERT_EQ(::fcntl(acceptor.native_handle(), F_GETFD) & FD_CLOEXEC, 0);

    for (const bool with_input : {false, true}) {
        ProcessOptions opts;
        if (with_input) opts.input = "x";
        // `ls` lists the descriptors of the shell, the child itself.
        auto r = run_process({"sh", "-c", "ls /proc/$$/fd"}, opts);
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->out, "0\n1\n2\n") << "with input: " << with_input;
    }
    ::close(plain);
}

TEST(Process, ChildRunsInItsOwnSessionOnlyWhenAsked) {
    for (const bool new_session : {false, true}) {
        ProcessOptions opts;
        opts.new_session = new_session;
        auto r = run_process({"sh", "-c", "echo $$; cat /proc/$$/stat"}, opts);
        ASSERT_TRUE(r && r->success()) << (r ? r->err : r.error().message);
        std::istringstream out(r->out);
        long pid = 0;
        out >> pid;
        std::string line;
        std::getline(out >> std::ws, line);
        ASSERT_GT(pid, 0) << r->out;
        const long session = parse_stat(line).session;
        if (new_session) EXPECT_EQ(session, pid) << r->out;
        else EXPECT_EQ(session, ::getsid(0)) << r->out;
    }
}

TEST(Process, DeadlineKillsAndReapsTheChild) {
    ProcessOptions opts;
    opts.timeout = 300ms;
    const auto start = std::chrono::steady_clock::now();
    auto r = run_process({"sh", "-c", "echo $$; exec sleep 30"}, opts);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);  // far less than the 30 s sleep
    EXPECT_TRUE(r->timed_out);
    EXPECT_FALSE(r->success());
    EXPECT_FALSE(r->exit_code.has_value());
    EXPECT_EQ(r->signal, SIGKILL);
    // What it printed before the deadline is kept.
    const long pid = std::stol(r->out);
    // Reaped: not even a zombie is left.
    EXPECT_FALSE(stat_of(pid).has_value());

    // A program that ends in time is not touched.
    opts.timeout = 60s;
    auto quick = run_process({"sh", "-c", "printf ok; exit 3"}, opts);
    ASSERT_TRUE(quick);
    EXPECT_FALSE(quick->timed_out);
    EXPECT_EQ(quick->exit_code, 3);
    EXPECT_EQ(quick->out, "ok");
}

TEST(Process, DeadlineKillsTheWholeSessionOfTheChild) {
    ProcessOptions opts;
    opts.new_session = true;
    opts.timeout = 300ms;
    // The background sleep holds the output pipe open after its shell dies.
    auto r = run_process({"sh", "-c", "sleep 30 & echo $!; wait"}, opts);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(r->timed_out);
    EXPECT_EQ(r->signal, SIGKILL);
    EXPECT_TRUE(ends(std::stol(r->out))) << "the program's own child outlived the deadline";
}

TEST(Process, DeadlineHoldsUntilTheProgramExitsEvenAfterItClosesItsOutput) {
    ProcessOptions opts;
    opts.new_session = true;
    opts.timeout = 300ms;
    const auto start = std::chrono::steady_clock::now();
    auto r = run_process({"sh", "-c", "echo $$; exec >/dev/null 2>&1; exec sleep 30"}, opts);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);  // far less than the 30 s sleep
    EXPECT_TRUE(r->timed_out);
    EXPECT_EQ(r->signal, SIGKILL);
    EXPECT_FALSE(stat_of(std::stol(r->out)).has_value());
}

TEST(Process, TheProgramHasEndedWhenItExitsAndWhatItLeftRunningIsLeftAlone) {
    ProcessOptions opts;
    opts.new_session = true;
    opts.timeout = 10s;
    // The helper keeps both pipes open long after its shell has exited.
    auto r = run_process({"sh", "-c", "sleep 30 & echo $!; echo started >&2; exit 0"}, opts);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_FALSE(r->timed_out);
    EXPECT_TRUE(r->success());
    EXPECT_EQ(r->exit_code, 0);
    EXPECT_EQ(r->err, "started\n");
    const long helper = std::stol(r->out);
    const auto s = stat_of(helper);
    ASSERT_TRUE(s.has_value());
    EXPECT_NE(s->state, 'Z') << "the helper was killed with the command";
    ::kill(static_cast<pid_t>(helper), SIGKILL);
    EXPECT_TRUE(ends(helper));
}

}  // namespace
}  // namespace velmora::common
