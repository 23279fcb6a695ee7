/*
 * Reads the host's route list and reshapes it for the cloud. The command's output passes through
 * parse_routes, which accepts the list whole or not at all, and the routes are then moved into a
 * LocalState that to_json can write.
 */
#include "parts/api/get_local_state.hpp"

#include "common/utf8.hpp"
#include "parts/host_command.hpp"

#include <fmt/format.h>

namespace velmora::parts::api::get_local_state {

namespace json = common::json;

Result<std::vector<RouteFromIpTools>> parse_routes(std::string_view ip_output) {
    // Checked before parsing, so that bad bytes get their own message.
    if (!common::is_valid_utf8(ip_output)) return fail("the route list is not UTF-8");
    auto parsed = json::parse_strict(ip_output);
    if (!parsed) return unexpected(std::move(parsed).error());
    if (!parsed->is_array()) return fail("the route list is not an array");
    std::vector<RouteFromIpTools> routes;
    // One bad route fails the whole list, so a partial table is not returned. An empty array
    // succeeds with no routes.
    for (std::size_t i = 0; i < parsed->size(); ++i) {
        const auto& r = (*parsed)[i];
        // Called at once, so that the early returns end only this route and the index is added in
        // one place.
        auto route = [&r]() -> Result<RouteFromIpTools> {
            if (auto ok = json::expect_object(r, "route"); !ok) return unexpected(ok.error());
            auto dst = json::required_string(r, "dst");
            if (!dst) return unexpected(dst.error());
            auto gateway = json::optional_string(r, "gateway");
            if (!gateway) return unexpected(gateway.error());
            auto dev = json::required_string(r, "dev");
            if (!dev) return unexpected(dev.error());
            return RouteFromIpTools{std::move(*dst), std::move(*gateway), std::move(*dev)};
        }();
        // The index counts from zero: "route 2" is the third entry.
        if (!route) return fail(fmt::format("route {}: {}", i, route.error().message));
        routes.push_back(std::move(*route));
    }
    return routes;
}

json::OrderedJson to_json(const LocalState& s) {
    auto table = json::OrderedJson::array();
    for (const auto& e : s.local_route_table) {
        json::OrderedJson j;
        j["destination"] = e.destination;
        // The key is written even without a gateway, so entries have the same three keys.
        j["gateway"] = e.gateway ? json::OrderedJson(*e.gateway) : json::OrderedJson(nullptr);
        j["device"] = e.device;
        table.push_back(std::move(j));
    }
    json::OrderedJson out;
    out["localRouteTable"] = std::move(table);
    return out;
}

boost::asio::awaitable<Result<LocalState>> get_local_state() {
    std::vector<std::string> argv{"ip", "--json", "route", "list"};
    auto run = co_await run_host_command(std::move(argv));
    if (!run) co_return unexpected(std::move(run).error());
    // A run that ended badly is rejected before its output is parsed.
    if (!run->success()) co_return fail("ip route list failed");
    auto routes = parse_routes(run->out);
    if (!routes) co_return unexpected(std::move(routes).error());
    LocalState state;
    // The routes are not used again, so their strings are moved; the order stays.
    for (auto& r : *routes)
        state.local_route_table.push_back({std::move(r.dst), std::move(r.gateway), std::move(r.dev)});
    co_return state;
}

}  // namespace velmora::parts::api::get_local_state
