#pragma once
// The agent's stop (SIGTERM or SIGINT), as its long-lived tasks see it.
// Start-up sets it once; from then on the command link takes no further
// command, and the process ends shortly after.

#include "common/channel.hpp"

namespace velmora::parts::agent_stop {

inline common::Watch<bool>& requested() {
    static common::Watch<bool> stopping{false};
    return stopping;
}

}  // namespace velmora::parts::agent_stop
