#include "terminal/frame/reassembler.hpp"

#include <utility>

namespace edge_terminal::frame {

FrameResult<std::optional<AppFrame>> Reassembler::push(AppFrame frame) {
    std::string key(frame.session_id.begin(), frame.session_id.end());
    key.push_back(static_cast<char>(frame.kind));
    auto it = pending_.find(key);
    if (it == pending_.end()) {
        if (!frame.more) return std::optional<AppFrame>(std::move(frame));
        if (pending_.size() >= max_pending_ || frame.payload.size() > cap_) {
            return velmora::unexpected(FrameError::reassembly_cap_exceeded(cap_));
        }
        it = pending_.emplace(std::move(key), Bytes{}).first;
    } else if (it->second.size() + frame.payload.size() > cap_) {
        pending_.erase(it);
        return velmora::unexpected(FrameError::reassembly_cap_exceeded(cap_));
    }
    Bytes& gathered = it->second;
    gathered.insert(gathered.end(), frame.payload.begin(), frame.payload.end());
    if (frame.more) return std::optional<AppFrame>();

    frame.payload = std::move(gathered);
    pending_.erase(it);
    return std::optional<AppFrame>(std::move(frame));
}

}  // namespace edge_terminal::frame
