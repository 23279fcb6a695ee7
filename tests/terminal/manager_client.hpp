#pragma once
// The session manager under test and the cloud-side clients that talk to it.
// run_tunnel runs on a runtime of its own and is fed through its inbound
// queue; each client makes the initiator's Noise handshake on its tunnel and
// then exchanges application frames, filing what comes back: shell output
// per session, every other frame in arrival order.

#include "terminal/frame/app_frame.hpp"
#include "terminal/frame/envelope.hpp"
#include "terminal/manager/cap_verifier.hpp"
#include "terminal/manager/manager.hpp"
#include "terminal/noise/session.hpp"

#include "support/test_runtime.hpp"

#include "common/task.hpp"

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace edge_terminal::manager::test {

Bytes bytes_of(std::string_view text);
std::string text_of(ByteView bytes);

// Tokens from a table: each admits one session id (as often as it is shown)
// and may bind an identity. A verification can be held: the manager then
// waits inside it until released.
class TableVerifier final : public CapVerifier {
public:
    void admit(const std::string& token, const std::string& session_id,
               std::optional<std::string> identity = std::nullopt);
    bool verify(ByteView session_id, ByteView token) override;
    std::optional<Bytes> identity_of(ByteView token) override;

    int verify_calls() const;
    // The next verify() waits until release(); wait_held() returns once it does.
    void hold_next();
    void wait_held();
    void release();

private:
    struct Entry {
        std::string session_id;
        std::optional<std::string> identity;
    };
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::map<std::string, Entry> table_;
    int calls_ = 0;
    bool hold_next_ = false;
    bool holding_ = false;
};

// One tunnel as its client sees it.
struct Client {
    frame::TunnelId id{};
    std::uint32_t counter = 0;  // of the last handshake
    std::optional<noise::NoiseSession> noise;
    std::map<std::string, std::string> output;  // by session id
    std::deque<frame::AppFrame> frames;         // all but output
    bool data_as_frames = false;                // output filed as frames too
};

// The counter the clients put on their transport envelopes: the agent's
// answers carry the handshake's counter whatever this is.
inline constexpr std::uint32_t kClientCounter = 77;

class ManagerHarness {
public:
    explicit ManagerHarness(TerminalConfig config, std::size_t outbound_capacity = kOutboundEnvelopes);
    ~ManagerHarness();
    ManagerHarness(const ManagerHarness&) = delete;
    ManagerHarness& operator=(const ManagerHarness&) = delete;

    velmora::test::TestRuntime& runtime() { return rt_; }
    TableVerifier& verifier() { return *verifier_; }
    Inbound& inbound() { return *inbound_; }
    Outbound& outbound() { return *outbound_; }

    // A client for the tunnel whose id is 16 times `tag`, not yet connected.
    static Client client(std::uint8_t tag);
    // The first message of an initiator's handshake with the agent's key.
    Bytes initiator_hello() const;
    // Handshakes on the client's tunnel; checks the answer's envelope.
    void handshake(Client& c, std::uint32_t counter = 0);
    void send_envelope(Bytes envelope);
    void send(Client& c, frame::AppFrameKind kind, const std::string& session_id, Bytes payload = {},
              bool more = false);
    // A connected client of the tunnel `tag` with the sessions open, each
    // by its token "tok-<session id>".
    Client connect(std::uint8_t tag, const std::vector<std::string>& session_ids);
    // Sends an Open and returns the OpenAck's status byte.
    std::uint8_t open(Client& c, const std::string& session_id, const std::string& token, std::uint16_t cols = 80,
                      std::uint16_t rows = 24);
    void type(Client& c, const std::string& session_id, const std::string& text);

    // Takes the next frame of the client's tunnel and files it.
    void pump(Client& c);
    // The session's output, once it holds `needle`.
    std::string output_until(Client& c, const std::string& session_id, const std::string& needle);
    // The next frame of `kind` for the session, taken from the filed ones.
    frame::AppFrame expect_frame(Client& c, frame::AppFrameKind kind, const std::string& session_id);
    // The pid of the session's shell, as it prints it.
    pid_t shell_pid(Client& c, const std::string& session_id);
    // The pid that `command` prints in the session as "<label>=<pid>x42".
    pid_t printed_pid(Client& c, const std::string& session_id, const std::string& command, const std::string& label);
    // A ping on the client's tunnel, answered: whatever was sent before it
    // has been handled.
    void round_trip(Client& c);
    // The next envelope of the tunnel `id`, others kept for their clients.
    Bytes next_envelope(const frame::TunnelId& id);
    bool envelope_waits(const frame::TunnelId& id) const;

    // Drops the transport's sender and returns what run_tunnel returned.
    velmora::Result<void, TunnelError> finish();
    // Cancels run_tunnel and waits until it has ended.
    void cancel();

private:
    velmora::test::TestRuntime rt_{4};
    noise::AgentKeypair keys_;
    std::shared_ptr<TableVerifier> verifier_ = std::make_shared<TableVerifier>();
    std::shared_ptr<Inbound> inbound_ = make_inbound();
    std::shared_ptr<Outbound> outbound_;
    std::optional<Inbound::Sender> sender_;
    velmora::common::TaskHandle task_;
    std::future<velmora::Result<void, TunnelError>> result_;
    std::map<frame::TunnelId, std::deque<Bytes>> waiting_;
    std::uint32_t pings_ = 0;
};

}  // namespace edge_terminal::manager::test
