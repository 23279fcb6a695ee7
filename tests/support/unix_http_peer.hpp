#pragma once
// A scripted HTTP peer on a Unix socket, standing in for the Docker daemon
// where a test needs answers the real one never gives (malformed, cut short,
// never sent). Each connection's request (head and Content-Length body) is
// recorded and answered with the bytes the handler returns.

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmora::test {

class UnixHttpPeer {
public:
    struct Reply {
        std::string bytes{};  // written as they are
        bool close = true;    // false: keep the connection open, silent, until the peer ends
        // Written after `delay`, for a daemon that goes quiet in the middle of an answer.
        std::string later{};
        std::chrono::milliseconds delay{0};
        // Written before `later`, one piece after each `delay`: a slow answer
        // that keeps coming.
        std::vector<std::string> trickle{};
    };
    using Handler = std::function<Reply(const std::string& request)>;

    UnixHttpPeer(std::filesystem::path socket_path, Handler handler);
    ~UnixHttpPeer();
    UnixHttpPeer(const UnixHttpPeer&) = delete;
    UnixHttpPeer& operator=(const UnixHttpPeer&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // The requests received so far, in order.
    std::vector<std::string> requests();

private:
    void accept_loop();
    void serve(int fd);

    std::filesystem::path path_;
    Handler handler_;
    int listen_fd_ = -1;
    int stop_pipe_[2] = {-1, -1};
    std::mutex mu_;
    std::vector<std::string> requests_;
    std::vector<int> open_fds_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

// A whole answer with a Content-Length body.
std::string http_answer(int status, const std::string& body,
                        const std::vector<std::pair<std::string, std::string>>& headers = {});
// A body in chunked transfer coding, one chunk per piece.
std::string chunked(const std::vector<std::string>& pieces);

}  // namespace velmora::test
