#pragma once
// The device's route table as the host's `ip` tool lists it, in the form the
// cloud's local-state report takes.

#include "common/json.hpp"
#include "common/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::parts::api::get_local_state {

// One route of `ip --json route list`; other keys are ignored.
struct RouteFromIpTools {
    std::string dst;
    std::optional<std::string> gateway;  // absent or null: none
    std::string dev;
};

// The output of `ip --json route list`: valid UTF-8 and a JSON array of routes,
// each with "dst" and "dev".
Result<std::vector<RouteFromIpTools>> parse_routes(std::string_view ip_output);

struct LocalStateRouteEntry {
    std::string destination;
    std::optional<std::string> gateway;  // written as null when none
    std::string device;
    bool operator==(const LocalStateRouteEntry&) const = default;
};

struct LocalState {
    std::vector<LocalStateRouteEntry> local_route_table;  // in the order `ip` listed them
};

// {"localRouteTable":[{"destination":…,"gateway":…,"device":…},…]}
common::json::OrderedJson to_json(const LocalState& s);

// Runs `ip --json route list` as a host command (off the runtime's threads,
// with a deadline) and maps its routes.
// Fails, without logging, when `ip` cannot be started, exits with another
// status than 0, or prints anything but the route list.
boost::asio::awaitable<Result<LocalState>> get_local_state();

}  // namespace velmora::parts::api::get_local_state
