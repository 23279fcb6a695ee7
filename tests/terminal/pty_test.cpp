#include "terminal/pty/server.hpp"

#include "processes.hpp"

#include "support/temp_dir.hpp"
#include "support/test_runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace edge_terminal::pty {
namespace {

namespace asio = boost::asio;
using framing::LocalStream;
using framing::TerminalFrame;
using velmora::test::TempDir;
using velmora::test::TestRuntime;
using ServeResult = velmora::Result<void, TerminalServeError>;
using edge_terminal::test::process_gone;
using edge_terminal::test::wait_gone;

asio::awaitable<void> write_raw(LocalStream& s, Bytes bytes) {
    co_await asio::async_write(s, asio::buffer(bytes), asio::use_awaitable);
}

// Shell output from the session's stream until it holds `needle` or the stream
// ends; the frames read are all data frames.
asio::awaitable<std::string> read_until(LocalStream& s, std::string& seen, std::string needle) {
    while (seen.find(needle) == std::string::npos) {
        auto frame = co_await framing::read_frame(s);
        if (!frame) break;
        const auto& bytes = std::get<framing::Data>(*frame).bytes;
        seen.append(bytes.begin(), bytes.end());
    }
    co_return seen;
}

// One session as the manager sees it: its end of the local stream, with the
// shell server running on the other end.
class Session {
public:
    explicit Session(std::vector<std::string> argv, std::string cwd = "/", bool marker = true) {
        auto [mine, theirs] = framing::make_local_stream_pair(rt_.context().get_executor());
        manager_ = std::make_unique<LocalStream>(std::move(mine));
        auto serve = serve_terminal_connection_with(std::move(theirs), std::move(argv), std::move(cwd));
        served_ = asio::co_spawn(rt_.context(), std::move(serve), asio::use_future);
        if (marker) raw(Bytes(framing::kStartMarker.begin(), framing::kStartMarker.end()));
    }

    void raw(Bytes bytes) { rt_.run(write_raw(*manager_, std::move(bytes))); }
    void send(const TerminalFrame& frame) {
        auto sent = rt_.run(framing::write_frame(*manager_, frame));
        ASSERT_TRUE(sent);
    }
    void type(const std::string& text) { send(framing::Data{Bytes(text.begin(), text.end())}); }
    // The output seen so far, once it holds `needle` (or the stream has ended).
    std::string output_until(const std::string& needle) { return rt_.run(read_until(*manager_, seen_, needle)); }
    // The shell's pid, as it prints it.
    pid_t shell_pid() {
        type("echo PID=$$x$((6*7))\n");
        const std::string out = output_until("x42\r\n");
        const auto at = out.rfind("PID=");
        return static_cast<pid_t>(std::stol(out.substr(at + 4)));
    }
    void close_manager_end() { manager_->close(); }
    void shutdown_manager_writes() { manager_->shutdown(LocalStream::shutdown_send); }

    ServeResult result() {
        if (served_.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
            throw std::runtime_error("the shell server did not return");
        return served_.get();
    }

private:
    TestRuntime rt_;
    std::unique_ptr<LocalStream> manager_;
    std::future<ServeResult> served_;
    std::string seen_;
};

TEST(ShellServer, RunsCommandsOnAnEightyByTwentyFourTerminalThatFollowsResizes) {
    TempDir dir;
    ::setenv("TERM", "dumb", 1);
    ::setenv("HOME", "/nowhere", 1);
    Session s({"/bin/sh"}, dir.path().string());
    s.type("echo sum-$((40+2)) T=$TERM H=$HOME; pwd; stty size\n");
    const std::string out = s.output_until("24 80");
    EXPECT_NE(out.find("sum-42 T=xterm-256color H=/root"), std::string::npos) << out;
    EXPECT_NE(out.find(dir.path().string() + "\r\n"), std::string::npos) << out;

    // An empty data frame writes nothing; the session goes on.
    s.send(framing::Data{});
    s.raw({0, 0, 0, 5, 1, 0x00, 0x64, 0x00, 0x28});  // 100 columns, 40 rows
    s.type("stty size\n");
    EXPECT_NE(s.output_until("40 100").find("40 100"), std::string::npos);

    // The manager closing its writing side hangs up the shell; the server
    // returns without error once the shell has been reaped.
    const pid_t pid = s.shell_pid();
    s.shutdown_manager_writes();
    auto r = s.result();
    EXPECT_TRUE(r) << r.error().message();
    EXPECT_TRUE(process_gone(pid));
}

// A login shell with job control runs pipelines of programs in the
// foreground and their output comes back.
TEST(ShellServer, LoginShellWithJobControlShowsTheOutputOfForegroundPrograms) {
    Session s({"/bin/bash", "-l"});
    s.type("case $- in *m*) echo JOB\"\"S-ON;; esac; head -c 30 /dev/zero | base64; echo EN\"\"D\n");
    const std::string out = s.output_until("END\r\n");
    EXPECT_NE(out.find("JOBS-ON"), std::string::npos) << out;
    EXPECT_NE(out.find("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\r\nEND\r\n"), std::string::npos) << out;
}

TEST(ShellServer, ShellExitingEndsTheSessionAfterItsLastOutput) {
    Session s({"/bin/sh"});
    s.type("echo last-words; exit 3\n");
    const std::string out = s.output_until("<the end of the stream>");
    EXPECT_NE(out.find("last-words\r\n"), std::string::npos) << out;
    auto r = s.result();
    EXPECT_TRUE(r) << r.error().message();
}

TEST(ShellServer, ShellInheritsOnlyStandardDescriptorsAndOwnsItsTerminal) {
    // A descriptor the agent leaves inheritable must not reach the shell.
    const int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 3);
    // Nor an ignored signal or a signal blocked in the runtime's threads
    // (which take their mask from the thread that starts them).
    const auto old_pipe = ::signal(SIGPIPE, SIG_IGN);
    sigset_t usr2, old_mask;
    sigemptyset(&usr2);
    sigaddset(&usr2, SIGUSR2);
    ::pthread_sigmask(SIG_BLOCK, &usr2, &old_mask);
    Session s({"/bin/sh", "-c", "echo PID=$$.; exec sleep 60"});
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    const std::string out = s.output_until(".\r\n");
    const auto pid = static_cast<pid_t>(std::stol(out.substr(out.find("PID=") + 4)));
    ::close(leaked);
    ::signal(SIGPIPE, old_pipe);

    // Once the shell has become sleep and sleep has started (it opens and
    // closes locale files on its way), it holds what it inherited.
    auto open_fds = [pid] {
        std::set<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
            names.insert(e.path().filename().string());
        return names;
    };
    const std::string comm = "/proc/" + std::to_string(pid) + "/comm";
    std::set<std::string> fds;
    edge_terminal::test::eventually(
        [&] { return velmora::test::read_file(comm) == "sleep\n" && (fds = open_fds()).size() == 3; });
    EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"}));
    // A session leader on its own terminal, in the foreground.
    EXPECT_EQ(::getsid(pid), pid);
    const std::string stat = velmora::test::read_file("/proc/" + std::to_string(pid) + "/stat");
    // Fields after the command name: state ppid pgrp session tty_nr tpgid.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string state;
    long ppid = 0, pgrp = 0, session = 0, tty_nr = 0, tpgid = 0;
    fields >> state >> ppid >> pgrp >> session >> tty_nr >> tpgid;
    EXPECT_NE(tty_nr, 0);
    EXPECT_EQ(tpgid, pid);
    // The signal mask is empty and no signal a program can use is ignored.
    // (The C library's spawn leaves its own two internal signals, 32 and 33,
    // ignored when the parent handles them; programs never see those.)
    const std::string status = velmora::test::read_file("/proc/" + std::to_string(pid) + "/status");
    auto mask = [&status](const std::string& name) {
        const auto at = status.find(name + ":\t");
        return std::stoull(status.substr(at + name.size() + 2, 16), nullptr, 16);
    };
    EXPECT_EQ(mask("SigBlk"), 0U) << status;
    const unsigned long long glibc_internal = (1ULL << 31) | (1ULL << 32);
    EXPECT_EQ(mask("SigIgn") & ~glibc_internal, 0U) << status;

    // Closing the stream hangs up the terminal: sleep, the session leader, dies of it.
    s.close_manager_end();
    auto r = s.result();
    EXPECT_TRUE(r);
    EXPECT_TRUE(process_gone(pid));
}

TEST(ShellServer, MalformedFramesEndTheSessionAndTheShell) {
    struct Case {
        Bytes wire;
        std::string text;
    };
    const std::vector<Case> cases = {
        {{0, 0, 0, 4, 1, 0, 80, 0}, "terminal frame: malformed resize frame: 3 body bytes, want 4"},
        {{0, 0, 0, 0}, "terminal frame: empty frame (no kind tag)"},
        {{0, 0, 0, 1, 2}, "terminal frame: unknown terminal frame kind 2"},
        {{0x01, 0x00, 0x00, 0x01}, "terminal frame: frame length 16777217 exceeds maximum 16777216"},
    };
    for (const auto& c : cases) {
        Session s({"/bin/sh"});
        const pid_t pid = s.shell_pid();
        s.raw(c.wire);
        auto r = s.result();
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().kind, TerminalServeError::Kind::Frame);
        EXPECT_EQ(r.error().message(), c.text);
        EXPECT_TRUE(process_gone(pid)) << c.text;
    }
}

TEST(ShellServer, StartFailuresEndOnlyTheSession) {
    {
        Session s({"/bin/sh"}, "/", /*marker=*/false);
        s.raw({0x00});
        s.close_manager_end();
        auto r = s.result();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, TerminalServeError::Kind::Frame);
        EXPECT_TRUE(r.error().frame.is_eof());
    }
    struct Case {
        std::vector<std::string> argv;
        std::string cwd;
        std::string text;
    };
    const std::vector<Case> cases = {
        {{"/nonexistent/shell"}, "/", "failed to spawn shell: No such file or directory"},
        {{"/bin/sh"}, "/nonexistent/dir", "failed to spawn shell: No such file or directory"},
        {{}, "/", "failed to spawn shell: Invalid argument"},
    };
    for (const auto& c : cases) {
        Session s(c.argv, c.cwd);
        auto r = s.result();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, TerminalServeError::Kind::Spawn);
        EXPECT_EQ(r.error().message(), c.text);
    }
}

TEST(PtyChild, DroppedBeforeReapingIsKilledWithEveryProcessOfItsSessionAndReaped) {
    TestRuntime rt;
    TempDir dir;
    auto pair = open_pty(80, 24);
    ASSERT_TRUE(pair);
    const std::string job_file = (dir / "job").string();
    pid_t pid = -1;
    pid_t job = -1;
    {
        // A job in a process group of its own, and the shell, both deaf to the hang-up.
        auto child = spawn_shell(
            rt.context().get_executor(),
            {"/bin/sh", "-c",
             "set -m; (trap '' HUP; exec sleep 60) & echo $! > " + job_file + "; trap '' HUP TERM; exec sleep 60"},
            "/", pair->master.get(), pair->slave.get());
        ASSERT_TRUE(child);
        pid = child->pid();
        ASSERT_TRUE(edge_terminal::test::eventually(
            [&] { return std::filesystem::exists(job_file) && velmora::test::read_file(job_file).ends_with("\n"); }));
        job = static_cast<pid_t>(std::stol(velmora::test::read_file(job_file)));
        const std::string comm = "/proc/" + std::to_string(job) + "/comm";
        ASSERT_TRUE(edge_terminal::test::eventually([&comm] { return velmora::test::read_file(comm) == "sleep\n"; }));
        EXPECT_FALSE(process_gone(pid));
    }
    EXPECT_TRUE(wait_gone(pid));
    EXPECT_TRUE(edge_terminal::test::wait_ended(job));
}

}  // namespace
}  // namespace edge_terminal::pty
