#pragma once
// Waits for a condition that another thread or process brings about and that
// nothing signals: a file, a process's state, a count kept by a server.
// Where a peer offers a wait of its own (QueueGateway::wait_until,
// LogCapture::wait_for, FakeCloud::wait_for_requests), that is the better one.

#include <chrono>
#include <thread>

namespace velmora::test {

// Polls `ready` every `step` until it holds; false once `timeout` has passed
// without it.
template <class Ready>
bool eventually(Ready&& ready, std::chrono::steady_clock::duration timeout = std::chrono::seconds(10),
                std::chrono::steady_clock::duration step = std::chrono::milliseconds(10)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!ready()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(step);
    }
    return true;
}

}  // namespace velmora::test
