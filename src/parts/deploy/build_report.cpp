/*
 * Decides under one lock whether a build report may still go out, and sends it after the lock is
 * given back, so that no network wait holds up other deployments. An InFlight handle enters its
 * build id in the shared record; a final report takes it out, or else the handle's destructor
 * does. Once end_all has set the stop flag, line, failed and completed return without sending,
 * while end_all reports the ids it found in the record.
 */
#include "parts/deploy/build_report.hpp"

#include "parts/api/add_build_log.hpp"

#include <mutex>
#include <set>

namespace velmora::parts::deploy::build_report {

struct Builds {
    std::mutex mu;
    std::multiset<std::string> in_flight;  // guarded by mu
    bool ended_all = false;                // guarded by mu

    // Whether a report of `build_id` may go out; one that ends the build also
    // takes it out of flight, so that the stop does not end it a second time.
    bool may_report(const std::string& build_id, bool ends_build) {
        std::lock_guard lk(mu);
        if (ended_all) return false;
        if (ends_build) {
            // Erasing by iterator removes a single entry; erasing by value would drop every
            // deployment of the same id.
            if (auto it = in_flight.find(build_id); it != in_flight.end()) in_flight.erase(it);
        }
        return true;
    }
};

namespace {
namespace asio = boost::asio;
}  // namespace

BuildReports::BuildReports(config::ConfigSource config)
    : builds_(std::make_shared<Builds>()), config_(std::move(config)) {}

// Does not ask may_report: failed has asked already, and end_all calls this when the answer would
// be no. `reason` is a reference, so the caller has to keep it alive until the await ends.
asio::awaitable<void> BuildReports::send_failure(std::string build_id, const std::string& reason) const {
    std::string text = "Deployment failed. " + reason;
    (void)co_await api::add_build_log::add_log_to_build_deployment(config_, std::move(build_id), std::move(text), true);
}

InFlight::InFlight(const BuildReports& reports, std::string build_id)
    : builds_(reports.builds_), build_id_(std::move(build_id)) {
    std::lock_guard lk(builds_->mu);
    builds_->in_flight.insert(build_id_);
}

InFlight::~InFlight() {
    std::lock_guard lk(builds_->mu);
    if (auto it = builds_->in_flight.find(build_id_); it != builds_->in_flight.end()) builds_->in_flight.erase(it);
}

asio::awaitable<void> BuildReports::line(std::string build_id, std::string text) const {
    if (!builds_->may_report(build_id, false)) co_return;
    (void)co_await api::add_build_log::add_log_to_build_deployment(config_, std::move(build_id), std::move(text),
                                                                   false);
}

asio::awaitable<void> BuildReports::failed(std::string build_id, std::string reason) const {
    if (!builds_->may_report(build_id, true)) co_return;
    co_await send_failure(std::move(build_id), reason);
}

asio::awaitable<void> BuildReports::completed(std::string build_id) const {
    if (!builds_->may_report(build_id, true)) co_return;
    (void)co_await api::add_build_log::mark_build_deployment_as_completed(config_, std::move(build_id));
}

asio::awaitable<void> BuildReports::end_all(std::string reason) const {
    std::set<std::string> ending;  // a build id once, however often it runs
    {
        // Flag and snapshot share one lock, so a final report either removes its id beforehand or
        // finds the flag set.
        std::lock_guard lk(builds_->mu);
        builds_->ended_all = true;
        ending.insert(builds_->in_flight.begin(), builds_->in_flight.end());
        builds_->in_flight.clear();
    }
    for (const auto& build_id : ending) co_await send_failure(build_id, reason);
}

}  // namespace velmora::parts::deploy::build_report
