#pragma once
// What a deployment tells the cloud of its build: its progress lines and how
// it ended. A build ends once: with an error line (which marks it failed) or
// as completed, or, when the agent stops while it runs, with the stop's own
// error line; nothing of it is sent after that.

#include "parts/config.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

namespace velmora::parts::deploy::build_report {

struct Builds;

// The agent's record of the builds in flight, built once by the start-up,
// with the configuration the reports are sent with. Copies share the record;
// the start-up's lives as long as the process, so that deployments may still
// report while it ends. A report's coroutine uses the object it was called
// on: await it while that object lives.
class BuildReports {
public:
    explicit BuildReports(config::ConfigSource config);

    // One progress line of the build; its delivery does not matter to the
    // deployment.
    boost::asio::awaitable<void> line(std::string build_id, std::string text) const;
    // The build ended failed, with the error line "Deployment failed. <reason>".
    boost::asio::awaitable<void> failed(std::string build_id, std::string reason) const;
    // The build ended well.
    boost::asio::awaitable<void> completed(std::string build_id) const;

    // Ends every build in flight failed with `reason` (as failed() does), and
    // lets no other build report go out afterwards: the agent is stopping.
    boost::asio::awaitable<void> end_all(std::string reason) const;

private:
    friend class InFlight;
    boost::asio::awaitable<void> send_failure(std::string build_id, const std::string& reason) const;

    std::shared_ptr<Builds> builds_;
    config::ConfigSource config_;
};

// The build of a deployment that is running, for as long as the handle lives.
class InFlight {
public:
    InFlight(const BuildReports& reports, std::string build_id);
    ~InFlight();
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;

private:
    std::shared_ptr<Builds> builds_;
    std::string build_id_;
};

}  // namespace velmora::parts::deploy::build_report
