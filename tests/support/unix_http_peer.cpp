/*
 * Answers HTTP requests on a Unix socket with blocking calls: one thread accepts, and each
 * connection gets a worker thread that reads one request, records it, asks the handler for a reply
 * and writes it out. Workers call the handler without a lock, so it may run on several threads at
 * once. mu_ guards the recorded requests and the list of open descriptors. The destructor depends
 * on its order: stop the acceptor, wake the workers, join them, then close what they used.
 */
#include "support/unix_http_peer.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace velmora::test {

UnixHttpPeer::UnixHttpPeer(std::filesystem::path socket_path, Handler handler)
    : path_(std::move(socket_path)), handler_(std::move(handler)) {
    if (::pipe(stop_pipe_) != 0) throw std::runtime_error("pipe failed");
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string p = path_.string();
    // The path must leave room for its terminating null: on Linux sun_path has 108 bytes, so 107
    // characters is the longest that fits.
    if (listen_fd_ < 0 || p.size() >= sizeof addr.sun_path) throw std::runtime_error("bad socket path " + p);
    std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0)
        throw std::runtime_error("cannot listen on " + p);
    // Started last, when the socket already listens, so a client can connect as soon as the
    // constructor returns.
    acceptor_ = std::thread([this] { accept_loop(); });
}

UnixHttpPeer::~UnixHttpPeer() {
    (void)!::write(stop_pipe_[1], "x", 1);
    // Once the acceptor has ended, no worker or descriptor is added, so workers_ can be walked
    // below without the lock.
    acceptor_.join();
    {
        std::lock_guard lk(mu_);
        // Wakes workers blocked in read. The lock is released before the joins because each worker
        // takes it once more to finish.
        for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
    ::close(listen_fd_);
    ::close(stop_pipe_[0]);
    ::close(stop_pipe_[1]);
    std::error_code ec;
    std::filesystem::remove(path_, ec);
}

std::vector<std::string> UnixHttpPeer::requests() {
    std::lock_guard lk(mu_);
    return requests_;
}

void UnixHttpPeer::accept_loop() {
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        // Checked before the listening socket, so a stop wins over a connection that is waiting.
        if (fds[1].revents != 0) return;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard lk(mu_);
        open_fds_.push_back(fd);
        workers_.emplace_back([this, fd] { serve(fd); });
    }
}

void UnixHttpPeer::serve(int fd) {
    std::string request;
    char buf[4096];
    // The full request size, unknown (npos) until the blank line after the headers has arrived.
    std::size_t want = std::string::npos;
    while (want == std::string::npos || request.size() < want) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        // When the client closes early or the read fails, what has arrived so far is still
        // recorded and passed to the handler.
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
        const auto end = request.find("\r\n\r\n");
        if (want == std::string::npos && end != std::string::npos) {
            std::size_t length = 0;
            const auto at = request.find("Content-Length: ");
            if (at != std::string::npos && at < end) length = std::stoul(request.substr(at + 16));
            // With the blank line's marker at offset 40 and "Content-Length: 5", want is 40 + 4 +
            // 5 = 49 bytes. Without that header the request ends with its headers.
            want = end + 4 + length;
        }
    }
    Reply reply;
    {
        std::lock_guard lk(mu_);
        requests_.push_back(request);
    }
    reply = handler_(request);
    auto send = [fd](const std::string& bytes) {
        std::size_t done = 0;
        // write may take only part of the bytes, so the loop goes on from where it stopped; an
        // error drops the rest.
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    };
    send(reply.bytes);
    for (const auto& piece : reply.trickle) {
        std::this_thread::sleep_for(reply.delay);
        send(piece);
    }
    // Waits the delay anew, so after two trickle pieces this part goes out three delays after
    // `bytes`.
    if (!reply.later.empty()) {
        std::this_thread::sleep_for(reply.delay);
        send(reply.later);
    }
    if (reply.close) {
        ::shutdown(fd, SHUT_RDWR);
    } else {
        while (::read(fd, buf, sizeof buf) > 0) {
        }  // until the client goes away or the peer ends
    }
    // Erasing and closing under one lock keeps the destructor from shutting down a descriptor
    // number that has since been reused.
    std::lock_guard lk(mu_);
    std::erase(open_fds_, fd);
    ::close(fd);
}

// Content-Length comes from the body, so `headers` should not repeat it. Status 200 with body "ok"
// gives a length of 2.
std::string http_answer(int status, const std::string& body,
                        const std::vector<std::pair<std::string, std::string>>& headers) {
    std::string out = fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\n", status, body.size());
    for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
    return out + "\r\n" + body;
}

// Sizes are in hexadecimal: a piece of 16 bytes is announced as "10". Pieces must not be empty,
// since a size of 0 marks the end of the body.
std::string chunked(const std::vector<std::string>& pieces) {
    std::string out;
    for (const auto& p : pieces) out += fmt::format("{:x}\r\n{}\r\n", p.size(), p);
    return out + "0\r\n\r\n";
}

}  // namespace velmora::test
