#pragma once
// The shell server of one terminal session: the far end of the session's
// local frame stream, a pseudo-terminal and the shell on it.

#include "terminal/framing/framing.hpp"
#include "terminal/pty/pty.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace edge_terminal::pty {

inline constexpr std::uint16_t kInitialCols = 80;
inline constexpr std::uint16_t kInitialRows = 24;
inline constexpr std::size_t kOutputChunk = 8192;
// After the shell has exited, the terminal's output is still read up to
// this much: what the shell wrote is far less (the terminal buffers a few
// KiB), and a process it left behind that keeps writing cannot hold the
// session open.
inline constexpr std::size_t kExitDrainLimit = 64 * 1024;
// How long processes left in an ended session's terminal session may take to
// end by themselves before they are killed.
inline constexpr std::chrono::steady_clock::duration kDefaultGrace = std::chrono::seconds(5);

struct TerminalServeError {
    enum class Kind : std::uint8_t { Io, Frame, OpenPty, Spawn };
    Kind kind = Kind::Io;
    ErrorCode io;                  // Io, OpenPty, Spawn
    framing::TerminalError frame;  // Frame

    std::string message() const;
};

// Serves one session until the manager closes its end of `stream` (success),
// the shell exits or its terminal ends (success, once the shell's output has
// been sent), or the first error. Reads the start marker, opens an 80x24
// terminal, starts `argv` in `cwd` on it, then copies data frames into the
// terminal, resize frames into its window size, and the terminal's output
// back as data frames of at most kOutputChunk bytes. On the way out the
// terminal is closed (the shell sees its hang-up), `stream` is closed, and
// once the shell has exited, the processes left in its session get `grace`
// to end before they are killed; the shell is reaped before this returns.
// Dropping the task earlier kills every process of the shell's session.
boost::asio::awaitable<velmora::Result<void, TerminalServeError>> serve_terminal_connection_with(
    framing::LocalStream stream, std::vector<std::string> argv, std::string cwd,
    std::chrono::steady_clock::duration grace = kDefaultGrace);

}  // namespace edge_terminal::pty
