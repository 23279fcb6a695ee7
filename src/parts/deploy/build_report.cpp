#include "parts/deploy/build_report.hpp"

#include "parts/api/add_build_log.hpp"

#include <mutex>
#include <set>

namespace velmora::parts::deploy::build_report {
namespace {

namespace asio = boost::asio;

struct Builds {
    std::mutex mu;
    std::multiset<std::string> in_flight;  // guarded by mu
    bool ended_all = false;                // guarded by mu
};

Builds& builds() {
    // Never destroyed: deployments may still report while the process ends.
    static auto* b = new Builds;
    return *b;
}

// Whether a report of `build_id` may go out; one that ends the build also
// takes it out of flight, so that the stop does not end it a second time.
bool may_report(const std::string& build_id, bool ends_build) {
    auto& b = builds();
    std::lock_guard lk(b.mu);
    if (b.ended_all) return false;
    if (ends_build) {
        if (auto it = b.in_flight.find(build_id); it != b.in_flight.end()) b.in_flight.erase(it);
    }
    return true;
}

asio::awaitable<void> send(std::string build_id, std::string text, bool is_error) {
    (void)co_await api::add_build_log::add_log_to_build_deployment(std::move(build_id), std::move(text), is_error);
}

asio::awaitable<void> send_failure(std::string build_id, const std::string& reason) {
    std::string text = "Deployment failed. " + reason;
    co_await send(std::move(build_id), std::move(text), true);
}

}  // namespace

InFlight::InFlight(std::string build_id) : build_id_(std::move(build_id)) {
    auto& b = builds();
    std::lock_guard lk(b.mu);
    b.in_flight.insert(build_id_);
}

InFlight::~InFlight() {
    auto& b = builds();
    std::lock_guard lk(b.mu);
    if (auto it = b.in_flight.find(build_id_); it != b.in_flight.end()) b.in_flight.erase(it);
}

asio::awaitable<void> line(std::string build_id, std::string text) {
    if (!may_report(build_id, false)) co_return;
    co_await send(std::move(build_id), std::move(text), false);
}

asio::awaitable<void> failed(std::string build_id, std::string reason) {
    if (!may_report(build_id, true)) co_return;
    co_await send_failure(std::move(build_id), reason);
}

asio::awaitable<void> completed(std::string build_id) {
    if (!may_report(build_id, true)) co_return;
    (void)co_await api::add_build_log::mark_build_deployment_as_completed(std::move(build_id));
}

asio::awaitable<void> end_all(std::string reason) {
    std::set<std::string> ending;  // a build id once, however often it runs
    {
        auto& b = builds();
        std::lock_guard lk(b.mu);
        b.ended_all = true;
        ending.insert(b.in_flight.begin(), b.in_flight.end());
        b.in_flight.clear();
    }
    for (const auto& build_id : ending) co_await send_failure(build_id, reason);
}

}  // namespace velmora::parts::deploy::build_report
