#include "terminal/frame/reassembler.hpp"

#include <algorithm>
#include <utility>

namespace edge_terminal::frame {

FrameResult<std::optional<AppFrame>> Reassembler::drop(Pending::iterator it) {
    reserved_ -= it->second.capacity();
    pending_.erase(it);
    return velmora::unexpected(FrameError::reassembly_cap_exceeded(cap_));
}

FrameResult<std::optional<AppFrame>> Reassembler::push(AppFrame frame) {
    std::string key(frame.session_id.begin(), frame.session_id.end());
    key.push_back(static_cast<char>(frame.kind));
    auto it = pending_.find(key);
    if (it == pending_.end()) {
        if (!frame.more) return std::optional<AppFrame>(std::move(frame));
        if (pending_.size() >= max_pending_) return velmora::unexpected(FrameError::reassembly_cap_exceeded(cap_));
        it = pending_.emplace(std::move(key), Bytes{}).first;
    }
    Bytes& gathered = it->second;
    const std::size_t need = gathered.size() + frame.payload.size();
    if (need > cap_) return drop(it);
    if (need > gathered.capacity()) {
        // The buffer grows by doubling, for a linear cost however small the
        // fragments, but never past the cap nor past what the other frames
        // in progress leave; reserve() allocates exactly what it is asked.
        const std::size_t others = reserved_ - gathered.capacity();
        const std::size_t room = max_pending_bytes_ > others ? max_pending_bytes_ - others : 0;
        if (need > room) return drop(it);
        const std::size_t grown = std::min({std::max(need, 2 * gathered.capacity()), cap_, room});
        gathered.reserve(grown);
        reserved_ = others + gathered.capacity();
    }
    gathered.insert(gathered.end(), frame.payload.begin(), frame.payload.end());
    if (frame.more) return std::optional<AppFrame>();

    reserved_ -= gathered.capacity();
    frame.payload = std::move(gathered);
    pending_.erase(it);
    return std::optional<AppFrame>(std::move(frame));
}

}  // namespace edge_terminal::frame
