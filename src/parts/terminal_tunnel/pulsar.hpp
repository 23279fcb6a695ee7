#pragma once
// The terminal tunnel's queue texts: the consumer message that carries one
// envelope from the cloud, and the producer message that carries one to it.
// The envelopes themselves are opaque here.

#include "common/result.hpp"
#include "terminal/bytes.hpp"

#include <string>
#include <string_view>
#include <utility>

namespace velmora::parts::terminal_tunnel {

// The envelope and the message id of a consumer message (its payload the
// standard Base64 of one envelope). Read strictly
// (a key given twice, text after the object, or Base64 that is not in its
// one canonical padded form fails); the error names the failing step's
// fault, never the message's content.
Result<std::pair<edge_terminal::Bytes, std::string>> unwrap_bytes_from_pulsar(std::string_view text);

// The producer message for one envelope: {"payload": <standard Base64>}.
std::string wrap_bytes_for_pulsar(edge_terminal::ByteView envelope);

}  // namespace velmora::parts::terminal_tunnel
