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
// frames being gathered at once and the bytes they hold together are bounded
// too.
inline constexpr std::size_t kMaxPendingFrames = 32;
inline constexpr std::size_t kMaxPendingBytes = 2 * 1024 * 1024;

class Reassembler {
public:
    // `cap`: the largest payload one reassembled frame may reach.
    // `max_pending_bytes`: the memory all frames in progress may hold
    // together (what is reserved for them, which never passes `cap` per frame).
    explicit Reassembler(std::size_t cap, std::size_t max_pending_bytes = kMaxPendingBytes,
                         std::size_t max_pending = kMaxPendingFrames)
        : cap_(cap), max_pending_bytes_(max_pending_bytes), max_pending_(max_pending) {}

    // Nothing yet (a fragment was kept), a whole frame, or
    // ReassemblyCapExceeded (with the cap) when the gathered payload would
    // pass the cap, the frames in progress would need more than
    // `max_pending_bytes` together, or a new fragment would pass the bound on
    // pending frames; the offending entry is dropped and every other entry
    // stays. An unfragmented frame with no pending entry passes through
    // whole, whatever its size.
    FrameResult<std::optional<AppFrame>> push(AppFrame frame);

    // Drops every partial frame; the cap stays.
    void reset() {
        pending_.clear();
        reserved_ = 0;
    }

    std::size_t cap() const { return cap_; }
    std::size_t pending() const { return pending_.size(); }
    // The bytes reserved for frames in progress (the capacity of their buffers).
    std::size_t reserved() const { return reserved_; }

private:
    using Pending = std::unordered_map<std::string, Bytes>;
    FrameResult<std::optional<AppFrame>> drop(Pending::iterator it);

    std::size_t cap_;
    std::size_t max_pending_bytes_;
    std::size_t max_pending_;
    // Keyed by the session id followed by the kind byte.
    Pending pending_;
    std::size_t reserved_ = 0;
};

}  // namespace edge_terminal::frame
