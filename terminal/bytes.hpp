#pragma once
// Byte buffers as the terminal library passes them around.

#include <cstdint>
#include <span>
#include <vector>

namespace edge_terminal {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

}  // namespace edge_terminal
