#pragma once
// The message queue's WebSocket gateway as a test peer: wss on 127.0.0.1
// (port chosen by the system) with a certificate from the trusted test CA.
//
// Every path is served. A connection whose path holds a "/producer/" segment
// is a producer: each text frame it sends is answered with a receipt
// {"result":"ok","messageId":...,"context":...}. Any other is a consumer, to
// which the test pushes messages. The gateway records each connection's target
// and upgrade headers and every frame it receives, in order; it answers Ping
// with Pong unless told not to. The test can refuse or stall upgrades, send
// any frame or raw bytes, send Close, or drop the TCP connection. The frame
// layer is the gateway's own, so that it can also misbehave.

#include "common/http_client.hpp"
#include "support/test_ca.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::test {

struct GatewayFrame {
    enum class Kind { Text, Binary, Ping, Pong, Close };
    Kind kind;
    std::string data;  // message, ping or pong payload; for Close: the reason text
};

struct GatewayConnection {
    std::size_t id = 0;
    bool upgraded = false;  // the 101 answer went out
    bool open = true;       // the TCP connection is still up
    bool producer = false;
    std::string server_name;           // SNI; empty when none was sent
    std::string target;                // path and query, as sent
    common::http::Headers headers;     // the upgrade request's headers, in order
    std::vector<GatewayFrame> frames;  // every frame received, in order (fragments joined)

    std::string path() const;
    // The query as sent (without "?"); empty when there is none.
    std::string query() const;
    std::optional<std::string_view> header(std::string_view name) const {
        return common::http::find_header(headers, name);
    }
    std::size_t count(GatewayFrame::Kind kind) const;
    std::vector<std::string> texts() const;
    // The "messageId" of each text frame that is a JSON object holding one:
    // the acknowledgements on a consumer connection, in order.
    std::vector<std::string> acked_ids() const;
};

class QueueGateway {
public:
    struct Options {
        // The name or address that the server certificate is issued for.
        std::string cert_host = "127.0.0.1";
        // The CA that issues it; null: TestCa::trusted().
        const TestCa* ca = nullptr;
    };

    // What happens to connections accepted from now on.
    enum class Upgrade {
        Accept,
        Refuse,        // answer the upgrade request with `refuse_status`
        StallTls,      // accept TCP, never start TLS
        StallUpgrade,  // finish TLS, read the upgrade request, never answer
    };

    QueueGateway();
    explicit QueueGateway(Options options);
    ~QueueGateway();
    QueueGateway(const QueueGateway&) = delete;
    QueueGateway& operator=(const QueueGateway&) = delete;

    std::uint16_t port() const;
    // "wss://127.0.0.1:<port>" followed by `path_and_query`.
    std::string url(std::string_view path_and_query = "") const;
    std::string consumer_base() const;  // url("/ws/v2/consumer/persistent/public/default")
    std::string producer_base() const;  // url("/ws/v2/producer/persistent/public/default")

    void set_upgrade(Upgrade mode, unsigned refuse_status = 403);
    // Off: pings are still recorded, but not answered.
    void set_answer_pings(bool answer);

    // Called on the gateway's thread with each frame it reads (after it is
    // recorded) and the time it was read: benchmarks time replies with it.
    using FrameObserver =
        std::function<void(std::size_t id, const GatewayFrame& frame, std::chrono::steady_clock::time_point at)>;
    void set_frame_observer(FrameObserver observer);

    std::vector<GatewayConnection> connections() const;
    // The connection with this id (ids count from 1 in accept order).
    GatewayConnection connection(std::size_t id) const;
    // Waits until `ready` holds for the recorded connections; false on time-out.
    bool wait_until(const std::function<bool(const std::vector<GatewayConnection>&)>& ready,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Waits until `n` connections have been upgraded; false on time-out.
    bool wait_for_upgraded(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // A consumer message {"messageId":...,"payload":<Base64 of payload>,...}
    // as a text frame. Returns the message id (a fresh one when none is given).
    std::string push(std::size_t id, std::string_view payload, std::string message_id = {});
    // Frames of the test's choosing.
    void send_text(std::size_t id, std::string text);
    void send_binary(std::size_t id, std::string bytes);
    void send_ping(std::size_t id, std::string payload = {});
    void send_pong(std::size_t id, std::string payload = {});
    // A Close frame (1000, with `reason`); the gateway then waits for the
    // client's Close and ends the TCP connection.
    void send_close(std::size_t id, std::string reason = {});
    // Bytes as they are: garbage, or a frame in pieces.
    void send_raw(std::size_t id, std::string bytes);
    // Ends the TCP connection without a Close frame.
    void drop(std::size_t id);
    // Resets the TCP connection (RST instead of FIN).
    void reset(std::size_t id);
    // Stops reading from the connection: what the client writes piles up.
    void stall_reads(std::size_t id);

    // One server frame (unmasked, final) of `opcode` with `payload`.
    static std::string frame(std::uint8_t opcode, std::string_view payload);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::test
