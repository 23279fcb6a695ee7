#pragma once
// Gathers fragmented application frames (the `more` flag) into whole ones.
// Fragments are keyed by (session id, kind), so different kinds of the same
// session are gathered apart.

#include "terminal/frame/app_frame.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>

namespace edge_terminal::frame {

// Reassembly starts before the sender has proved anything (tokens are checked
// only on whole frames), so besides the byte cap per frame the number of
// frames being gathered at once is bounded too.
inline constexpr std::size_t kMaxPendingFrames = 32;

class Reassembler {
public:
    explicit Reassembler(std::size_t cap, std::size_t max_pending = kMaxPendingFrames)
        : cap_(cap), max_pending_(max_pending) {}

    // Nothing yet (a fragment was kept), a whole frame, or
    // ReassemblyCapExceeded when the gathered payload would pass the cap or a
    // new fragment would pass the bound on pending frames; the offending entry
    // is dropped and every other entry stays. An unfragmented frame with no
    // pending entry passes through whole, whatever its size.
    FrameResult<std::optional<AppFrame>> push(AppFrame frame);

    // Drops every partial frame; the cap stays.
    void reset() { pending_.clear(); }

    std::size_t cap() const { return cap_; }
    std::size_t pending() const { return pending_.size(); }

private:
    std::size_t cap_;
    std::size_t max_pending_;
    // Keyed by the session id followed by the kind byte.
    std::unordered_map<std::string, Bytes> pending_;
};

}  // namespace edge_terminal::frame
