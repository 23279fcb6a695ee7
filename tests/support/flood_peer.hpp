#pragma once
// A peer that answers one request with a head and then the same bytes over
// and over, up to a total or until the other side stops taking them: for
// tests that show a reader refuses input without end (a chunk extension or
// a trailer that never ends) instead of holding it. written() tells how much
// the reader took before it hung up.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

namespace velmora::test {

template <class Protocol>
class FloodPeer {
public:
    FloodPeer(typename Protocol::endpoint at, std::string head, std::string fill, std::uint64_t total)
        : acceptor_(ctx_, at) {
        thread_ = std::thread([this, head = std::move(head), fill = std::move(fill), total] {
            std::uint64_t sent = 0;
            try {
                auto socket = acceptor_.accept();
                accepted_ = true;
                // A reader that stops reading but keeps the connection ends
                // the flood too, after a while.
                const timeval stalled{5, 0};
                ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &stalled, sizeof stalled);
                boost::asio::streambuf request;
                boost::asio::read_until(socket, request, "\r\n\r\n");
                boost::asio::write(socket, boost::asio::buffer(head));
                while (sent < total) {
                    boost::asio::write(socket, boost::asio::buffer(fill));
                    sent += fill.size();
                }
            } catch (const std::exception&) {
                // The reader hung up.
            }
            done_.set_value(sent);
        });
    }
    ~FloodPeer() {
        if (!accepted_) {
            // Nobody came: a connection of our own ends the wait.
            try {
                typename Protocol::socket s(ctx_);
                s.connect(endpoint());
            } catch (const std::exception&) {
            }
        }
        thread_.join();
    }
    FloodPeer(const FloodPeer&) = delete;
    FloodPeer& operator=(const FloodPeer&) = delete;

    typename Protocol::endpoint endpoint() const { return acceptor_.local_endpoint(); }
    // The bytes of `fill` written before the reader hung up (or the total).
    std::uint64_t written() { return result_.get(); }

private:
    boost::asio::io_context ctx_;
    typename Protocol::acceptor acceptor_;
    std::promise<std::uint64_t> done_;
    std::shared_future<std::uint64_t> result_ = done_.get_future().share();
    std::atomic<bool> accepted_{false};
    std::thread thread_;
};

}  // namespace velmora::test
