#pragma once
// The local HTTP service that forwarded requests reach, and a client that
// sends the same requests to it directly (the reference).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace velmora::bench {

// HTTP/1.1 on 127.0.0.1, on a thread of its own: GET /bytes/<n> answers 200
// with n bytes. Nothing is recorded.
class HttpTarget {
public:
    HttpTarget();
    ~HttpTarget();
    std::uint16_t port() const;
    std::string base_url() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// `total` GETs of `path` at `target`, `concurrency` at a time, each on a
// connection of its own (as the agent forwards them); the latency of each,
// in seconds. Throws when a request fails.
std::vector<double> direct_latencies(std::uint16_t port, const std::string& path, std::size_t total,
                                     std::size_t concurrency);

}  // namespace velmora::bench
