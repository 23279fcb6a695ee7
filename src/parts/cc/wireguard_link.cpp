#include "parts/cc/wireguard_link.hpp"

#include "common/async.hpp"
#include "common/base64.hpp"
#include "common/log.hpp"
#include "common/task.hpp"
#include "parts/api/agent_api.hpp"
#include "parts/api/notify_relay_changes.hpp"
#include "parts/cc/wireguard.hpp"
#include "parts/cc/wireguard_api.hpp"

#include <boost/asio/this_coro.hpp>

#include <mutex>

namespace velmora::parts::cc {
namespace {

constexpr log::Target kLog{"velmora::parts::cc"};

// Lets one refresh run and one more wait for it.
struct RefreshGate {
    std::mutex mu;
    int admitted = 0;  // the refresh that runs and the one that waits for it
    common::AsyncMutex running;
};

RefreshGate& refresh_gate() {
    static auto* gate = new RefreshGate;  // never destroyed: detached refreshes may outlive main
    return *gate;
}

// A place at the gate, given back however the refresh ends.
class Admission {
public:
    explicit Admission(RefreshGate& gate) : gate_(gate) {}
    Admission(const Admission&) = delete;
    Admission& operator=(const Admission&) = delete;
    ~Admission() {
        std::lock_guard lk(gate_.mu);
        --gate_.admitted;
    }

private:
    RefreshGate& gate_;
};

std::tm local_time_now() {
    const std::time_t now = std::time(nullptr);
    ::tzset();  // localtime_r need not look at TZ again by itself
    std::tm local{};
    ::localtime_r(&now, &local);
    return local;
}

boost::asio::awaitable<void> refresh_once(const config::ConfigSource& source, const RefreshOptions& options) {
    if (in_refresh_pause(local_time_now())) co_return;
    kLog.info("Initiating request to get latest Wireguard config.");
    const auto api = api::AgentApi::fresh(source);  // for the notice at the end
    co_await wireguard::api_req_push_local_state_to_cloud(source);
    auto config = co_await wireguard::api_req_get_wireguard_config(source);
    if (!config) co_return;
    const bool applied = co_await update_wireguard_config(std::move(config->wireguard_config_file), options);
    if (!applied) co_return;
    // A refused notice is logged by the call itself; one that could not be
    // sent ends the refresh as quietly as a success.
    auto notice = co_await api::notify_relay_changes_completed(api);
    (void)notice;
}

Result<void> write_config(const std::filesystem::path& dir, const std::string& bytes) {
    return wireguard::write_config_file(wireguard::config_file_path(dir), bytes);
}

}  // namespace

bool in_refresh_pause(const std::tm& local) { return local.tm_hour == 5 && local.tm_min <= 2; }

boost::asio::awaitable<void> handle_request_to_get_latest_wireguard_config(config::ConfigSource config,
                                                                           RefreshOptions options) {
    kLog.info("Responding to request to get latest Wireguard config.");
    auto ex = co_await boost::asio::this_coro::executor;
    common::spawn(ex, "WireGuard refresh", get_latest_wireguard_config(std::move(config), std::move(options)));
}

boost::asio::awaitable<void> get_latest_wireguard_config(config::ConfigSource config, RefreshOptions options) {
    auto& gate = refresh_gate();
    {
        std::lock_guard lk(gate.mu);
        // One runs and one waits already: the waiting one starts after this
        // request and fetches the same configuration.
        if (gate.admitted == 2) co_return;
        ++gate.admitted;
    }
    const Admission admission(gate);
    auto turn = co_await gate.running.lock();
    co_await refresh_once(config, options);
}

boost::asio::awaitable<bool> update_wireguard_config(std::string config_base64, RefreshOptions options) {
    const std::string_view name = wireguard::kInterfaceName;
    kLog.info("Bringing down interface {}", name);
    co_await wireguard::bring_down_wireguard_interface(name);
    co_await common::sleep_for(options.restart_pause);

    bool written = false;
    if (auto bytes = common::base64::decode_to_string(config_base64, common::base64::kStandard)) {
        auto write = [&bytes, &options] { return write_config(options.wireguard_dir, *bytes); };
        written = static_cast<bool>(co_await common::run_blocking(std::move(write)));
    }
    if (written) kLog.info("Wireguard interface configuration file updated successfully");
    else kLog.error("Could not update local Wireguard interface configuration file");

    kLog.info("Bringing up interface {}", name);
    const bool up = co_await wireguard::bring_up_wireguard_interface(name);
    kLog.info("Ensuring packet forwarding is enabled");
    co_await wireguard::enable_packet_forwarding();

    if (written && up) {
        kLog.info("Wireguard interface restarted successfully");
        co_return true;
    }
    kLog.error("Could not restart the local Wireguard interface");
    co_return false;
}

}  // namespace velmora::parts::cc
