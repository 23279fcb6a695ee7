#include "terminal/pty/server.hpp"

#include "common/async.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <optional>

namespace edge_terminal::pty {
namespace asio = boost::asio;

namespace {

using ServeResult = velmora::Result<void, TerminalServeError>;

TerminalServeError io_error(ErrorCode ec) { return {TerminalServeError::Kind::Io, ec, {}}; }
TerminalServeError frame_error(framing::TerminalError e) { return {TerminalServeError::Kind::Frame, {}, e}; }

// Local frames into the terminal, until the manager's end of the stream closes.
asio::awaitable<ServeResult> input_loop(framing::LocalStream& stream, PtyMaster& master) {
    for (;;) {
        auto frame = co_await framing::read_frame(stream);
        if (!frame) {
            if (frame.error().is_eof()) co_return ServeResult{};
            co_return velmora::unexpected(frame_error(frame.error()));
        }
        if (const auto* data = std::get_if<framing::Data>(&*frame)) {
            if (data->bytes.empty()) continue;
            auto written = co_await master.write_all(asio::buffer(data->bytes));
            if (!written) co_return velmora::unexpected(io_error(written.error()));
        } else {
            const auto& resize = std::get<framing::Resize>(*frame);
            (void)set_winsize(master.native_handle(), resize.cols, resize.rows);
        }
    }
}

// Terminal output back as data frames, until the terminal ends or the shell
// exits. Another process may still hold the terminal then (a job left in the
// background): what the shell wrote before it exited is sent, and the session
// ends without waiting for the terminal's end.
asio::awaitable<ServeResult> output_loop(framing::LocalStream& stream, PtyMaster& master, Child& shell) {
    using namespace asio::experimental::awaitable_operators;
    // One buffer for the whole session, lent to each frame in turn.
    framing::TerminalFrame frame = framing::Data{Bytes(kOutputChunk)};
    bool exited = false;
    std::size_t drained = 0;
    for (;;) {
        exited = exited || shell.exited();
        Bytes& chunk = std::get<framing::Data>(frame).bytes;
        chunk.resize(kOutputChunk);
        auto n = master.read_now(asio::buffer(chunk));
        if (!n && n.error() == asio::error::would_block) {
            if (exited) co_return ServeResult{};
            // Waits that read nothing: the one that loses loses no output.
            auto readable = master.wait_readable();
            auto ended = shell.wait_exited();
            co_await (std::move(readable) || std::move(ended));
            continue;
        }
        if (!n) co_return velmora::unexpected(io_error(n.error()));
        if (*n == 0) co_return ServeResult{};
        chunk.resize(*n);
        auto sent = co_await framing::write_frame(stream, frame);
        if (!sent) co_return velmora::unexpected(frame_error(sent.error()));
        // What a process left behind keeps writing does not hold the session.
        if (exited && (drained += *n) >= kExitDrainLimit) co_return ServeResult{};
    }
}

// Both loops on one strand until the first ends; the other is cancelled.
asio::awaitable<ServeResult> run_loops(framing::LocalStream& stream, PtyMaster& master, Child& shell) {
    using namespace asio::experimental::awaitable_operators;
    auto input = input_loop(stream, master);
    auto output = output_loop(stream, master, shell);
    auto first = co_await (std::move(input) || std::move(output));
    co_return std::visit([](auto& r) { return std::move(r); }, first);
}

// Once the shell has exited, the processes it left in its session get
// `grace` to end, then are killed. The shell is reaped last: until then its
// pid, the session's id, cannot pass to another process.
asio::awaitable<void> end_of_shell(Child& shell, std::chrono::steady_clock::duration grace) {
    auto exiting = shell.wait_exited();
    co_await std::move(exiting);
    if (!session_processes(shell.pid()).empty()) {
        asio::steady_timer timer(co_await asio::this_coro::executor, grace);
        auto [waited] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        (void)waited;
        kill_session(shell.pid());
    }
    auto reaped = co_await shell.wait();
    (void)reaped;
}

}  // namespace

std::string TerminalServeError::message() const {
    switch (kind) {
        case Kind::Io:
            return "terminal i/o: " + io.message();
        case Kind::Frame:
            return "terminal frame: " + frame.message();
        case Kind::OpenPty:
            return "openpty failed: " + io.message();
        case Kind::Spawn:
            return "failed to spawn shell: " + io.message();
    }
    return "terminal error";
}

asio::awaitable<velmora::Result<void, TerminalServeError>> serve_terminal_connection_with(
    framing::LocalStream stream, std::vector<std::string> argv, std::string cwd,
    std::chrono::steady_clock::duration grace) {
    std::array<std::uint8_t, framing::kStartMarker.size()> marker{};
    auto [ec, n] = co_await asio::async_read(stream, asio::buffer(marker), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return velmora::unexpected(frame_error(framing::TerminalError::from_io(ec)));

    auto pair = open_pty(kInitialCols, kInitialRows);
    if (!pair) co_return velmora::unexpected(TerminalServeError{TerminalServeError::Kind::OpenPty, pair.error(), {}});
    const auto ex = co_await asio::this_coro::executor;
    auto child = spawn_shell(ex, argv, cwd, pair->master.get(), pair->slave.get());
    if (!child) co_return velmora::unexpected(TerminalServeError{TerminalServeError::Kind::Spawn, child.error(), {}});
    pair->slave.reset();

    ServeResult result;
    {
        auto master = PtyMaster::open(ex, std::move(pair->master));
        if (!master) co_return velmora::unexpected(io_error(master.error()));
        // The two loops share the stream and the terminal: one strand keeps
        // them, and the cancellation of the loser, off each other's threads.
        auto strand = asio::make_strand(ex);
        auto loops = run_loops(stream, *master, *child);
        auto running = velmora::common::run_on_strand(strand, std::move(loops));
        result = co_await std::move(running);
    }
    // The terminal is closed: the shell has had its hang-up. The session's
    // end reaches the other side now, whatever is left to clean up.
    ErrorCode ignored;
    stream.close(ignored);
    auto ending = end_of_shell(*child, grace);
    co_await std::move(ending);
    co_return result;
}

}  // namespace edge_terminal::pty
