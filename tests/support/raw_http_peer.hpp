#pragma once
// A plain-HTTP test peer that answers each request with bytes of the test's
// choosing, written as they are: interim answers, header values no server
// library would write, answers in pieces. It records every request it read.

#include "support/fake_cloud.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::test {

class RawHttpPeer {
public:
    // One piece of an answer, written after `delay`.
    struct Piece {
        std::string bytes;
        std::chrono::milliseconds delay{0};
    };
    // The pieces of the answer to one request; the connection is closed after
    // the last one.
    using Answer = std::function<std::vector<Piece>(const RecordedRequest&)>;

    explicit RawHttpPeer(Answer answer);
    ~RawHttpPeer();
    RawHttpPeer(const RawHttpPeer&) = delete;
    RawHttpPeer& operator=(const RawHttpPeer&) = delete;

    std::uint16_t port() const;
    // "http://127.0.0.1:<port>" followed by `path`.
    std::string url(std::string_view path = "") const;
    std::vector<RecordedRequest> requests() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::test
