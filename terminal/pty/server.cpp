#include "terminal/pty/server.hpp"

#include "common/async.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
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

// Terminal output back as data frames, until the terminal ends.
asio::awaitable<ServeResult> output_loop(framing::LocalStream& stream, PtyMaster& master) {
    // One buffer for the whole session, lent to each frame in turn.
    framing::TerminalFrame frame = framing::Data{Bytes(kOutputChunk)};
    for (;;) {
        Bytes& chunk = std::get<framing::Data>(frame).bytes;
        chunk.resize(kOutputChunk);
        auto n = co_await master.read_some(asio::buffer(chunk));
        if (!n) co_return velmora::unexpected(io_error(n.error()));
        if (*n == 0) co_return ServeResult{};
        chunk.resize(*n);
        auto sent = co_await framing::write_frame(stream, frame);
        if (!sent) co_return velmora::unexpected(frame_error(sent.error()));
    }
}

// Both loops on one strand until the first ends; the other is cancelled.
asio::awaitable<ServeResult> run_loops(framing::LocalStream& stream, PtyMaster& master) {
    using namespace asio::experimental::awaitable_operators;
    auto input = input_loop(stream, master);
    auto output = output_loop(stream, master);
    auto first = co_await (std::move(input) || std::move(output));
    co_return std::visit([](auto& r) { return std::move(r); }, first);
}

}  // namespace

std::string TerminalServeError::message() const {
    switch (kind) {
        case Kind::Io: return "terminal i/o: " + io.message();
        case Kind::Frame: return "terminal frame: " + frame.message();
        case Kind::OpenPty: return "openpty failed: " + io.message();
        case Kind::Spawn: return "failed to spawn shell: " + io.message();
    }
    return "terminal error";
}

asio::awaitable<velmora::Result<void, TerminalServeError>> serve_terminal_connection_with(
    framing::LocalStream stream, std::vector<std::string> argv, std::string cwd) {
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
        auto loops = run_loops(stream, *master);
        auto running = velmora::common::run_on_strand(strand, std::move(loops));
        result = co_await std::move(running);
    }
    // The terminal is closed: the shell has had its hang-up. Wait for it.
    auto waited = co_await child->wait();
    (void)waited;
    co_return result;
}

}  // namespace edge_terminal::pty
