#pragma once
// What a deployment tells the cloud of its build: its progress lines and how
// it ended. A build ends once: with an error line (which marks it failed) or
// as completed, or, when the agent stops while it runs, with the stop's own
// error line; nothing of it is sent after that.

#include <boost/asio/awaitable.hpp>

#include <string>

namespace velmora::parts::deploy::build_report {

// The build of a deployment that is running, for as long as the handle lives.
class InFlight {
public:
    explicit InFlight(std::string build_id);
    ~InFlight();
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;

private:
    std::string build_id_;
};

// One progress line of the build; its delivery does not matter to the
// deployment.
boost::asio::awaitable<void> line(std::string build_id, std::string text);
// The build ended failed, with the error line "Deployment failed. <reason>".
boost::asio::awaitable<void> failed(std::string build_id, std::string reason);
// The build ended well.
boost::asio::awaitable<void> completed(std::string build_id);

// Ends every build in flight failed with `reason` (as failed() does), and
// lets no other build report go out afterwards: the agent is stopping.
boost::asio::awaitable<void> end_all(std::string reason);

}  // namespace velmora::parts::deploy::build_report
