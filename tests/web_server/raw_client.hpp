#pragma once
// A plain blocking HTTP/1 client over a TCP socket, for tests that need to
// send exactly the bytes they choose (malformed, partial, slow requests) and
// see exactly what comes back.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <strings.h>
#include <utility>
#include <vector>

namespace velmora::test {

struct RawResponse {
    unsigned status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // in order
    std::string body;

    std::optional<std::string> header(std::string_view name) const {
        for (const auto& [k, v] : headers)
            if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
        return std::nullopt;
    }
    std::vector<std::string> header_names() const {
        std::vector<std::string> out;
        for (const auto& h : headers) out.push_back(h.first);
        return out;
    }
};

class RawClient {
public:
    // Connects to 127.0.0.1 at `port`, from the loopback address `from`
    // (any of 127.0.0.0/8, to stand for another client).
    explicit RawClient(std::uint16_t port, std::chrono::milliseconds read_timeout = std::chrono::seconds(10),
                       const char* from = "127.0.0.1") {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) throw std::runtime_error("socket failed");
        sockaddr_in source{};
        source.sin_family = AF_INET;
        if (::inet_pton(AF_INET, from, &source.sin_addr) != 1 ||
            ::bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
            ::close(fd_);
            throw std::runtime_error("cannot bind to " + std::string(from));
        }
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd_);
            throw std::runtime_error("connect failed");
        }
        set_read_timeout(read_timeout);
    }
    ~RawClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    void set_read_timeout(std::chrono::milliseconds t) {
        timeval tv{};
        tv.tv_sec = static_cast<time_t>(t.count() / 1000);
        tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }

    // False when the peer no longer takes data.
    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // The next answer; none when the connection ended or nothing came in time.
    // A HEAD answer and a 1xx, 204 or 304 answer have no body.
    std::optional<RawResponse> read_response(bool head_request = false) {
        std::size_t end;
        while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
            if (!fill()) return std::nullopt;
        RawResponse r;
        const std::string head = buffer_.substr(0, end);
        buffer_.erase(0, end + 4);
        const auto first_end = head.find("\r\n");
        const std::string status_line = head.substr(0, first_end);
        if (status_line.size() < 12) return std::nullopt;
        r.status = static_cast<unsigned>(std::stoul(status_line.substr(9, 3)));
        std::size_t pos = first_end == std::string::npos ? head.size() : first_end + 2;
        while (pos < head.size()) {
            auto line_end = head.find("\r\n", pos);
            if (line_end == std::string::npos) line_end = head.size();
            const auto line = head.substr(pos, line_end - pos);
            const auto colon = line.find(':');
            auto value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            r.headers.emplace_back(line.substr(0, colon), value);
            pos = line_end + 2;
        }
        const bool bodiless = head_request || r.status < 200 || r.status == 204 || r.status == 304;
        const std::size_t length = bodiless ? 0 : std::stoul(r.header("Content-Length").value_or("0"));
        while (buffer_.size() < length)
            if (!fill()) return std::nullopt;
        r.body = buffer_.substr(0, length);
        buffer_.erase(0, length);
        return r;
    }

    // Sends `bytes` and reads the next answer.
    std::optional<RawResponse> ask(std::string_view bytes, bool head_request = false) {
        if (!send(bytes)) return std::nullopt;
        return read_response(head_request);
    }

    // Whether the server closes the connection (end of stream or reset) within the read timeout.
    bool closed_by_server() {
        char c;
        const auto n = ::recv(fd_, &c, 1, 0);
        if (n == 0) return true;
        return n < 0 && errno == ECONNRESET;
    }

    // Shuts down the sending side: the server sees the end of the body.
    void finish_sending() { ::shutdown(fd_, SHUT_WR); }

private:
    bool fill() {
        char chunk[65536];
        const auto n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    int fd_ = -1;
    std::string buffer_;
};

// A loopback port that nothing listens on (at the moment of asking).
inline std::uint16_t free_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    ::close(fd);
    if (!ok) throw std::runtime_error("no free port");
    return ntohs(addr.sin_port);
}

// One request on a connection of its own; its answer.
inline std::optional<RawResponse> exchange(std::uint16_t port, std::string_view request, bool head_request = false) {
    RawClient c(port);
    return c.ask(request, head_request);
}

// "<method> <target> HTTP/1.1" with Host, the extra header lines and a body
// with its Content-Length (when given).
inline std::string request(std::string_view method, std::string_view target, std::string_view extra = {},
                           std::optional<std::string_view> body = std::nullopt) {
    std::string r = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: device\r\n";
    r += extra;
    if (body) r += "Content-Length: " + std::to_string(body->size()) + "\r\n";
    r += "\r\n";
    if (body) r += *body;
    return r;
}

}  // namespace velmora::test
