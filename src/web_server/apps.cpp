#include "web_server/apps.hpp"

#include "parts/assets/debug_text.hpp"
#include "parts/config.hpp"
#include "parts/deploy/docker/client.hpp"

#include "common/async.hpp"
#include "common/json.hpp"
#include "common/log.hpp"

#include <fmt/format.h>

#include <vector>

namespace velmora::web_server {
namespace {

namespace asio = boost::asio;
using common::json::Json;
using parts::assets::debug_quoted;

constexpr log::Target kLog{"velmora::web_server"};
constexpr std::string_view kDefaultDeviceName = "Quorvan";

std::string names_debug(const std::vector<std::string>& names) {
    std::string out = "[";
    for (const auto& n : names) out += (out.size() > 1 ? ", " : "") + debug_quoted(n);
    return out + "]";
}

std::string labels_debug(const std::map<std::string, std::string>& labels) {
    std::string out = "{";
    for (const auto& [k, v] : labels) out += (out.size() > 1 ? ", " : "") + debug_quoted(k) + ": " + debug_quoted(v);
    return out + "}";
}

Json to_json(const AppInfo& app) {
    return Json{{"appUrl", app.app_url}, {"isVisible", app.is_visible}, {"name", app.name}, {"appIcon", app.app_icon}};
}

}  // namespace

std::optional<AppInfo> parse_app_labels(const std::map<std::string, std::string>& labels) {
    if (labels.empty()) return std::nullopt;
    const auto url = labels.find("qrv.app.appUrl");
    if (url == labels.end()) return std::nullopt;
    const auto visible = labels.find("qrv.app.isVisible");
    if (visible == labels.end()) return std::nullopt;
    const auto name = labels.find("qrv.app.appName");
    const auto icon = labels.find("qrv.app.appIcon");
    return AppInfo{url->second, visible->second == "true", name != labels.end() ? name->second : "Unnamed",
                   icon != labels.end() ? icon->second : "none"};
}

asio::awaitable<Result<std::string>> get_visible_apps_json(parts::deploy::docker::Client docker,
                                                           parts::config::ConfigSource config) {
    auto listed = co_await docker.list_containers(false);
    if (!listed) co_return fail(fmt::format("Failed to list containers: {}", listed.error().display()));

    Json list = Json::array();
    for (const auto& container : *listed) {
        if (!container.labels) {
            kLog.error("Container skipped (no labels): {}", names_debug(container.names));
            continue;
        }
        const auto app = parse_app_labels(*container.labels);
        if (!app) {
            kLog.error("Container skipped due to missing required labels: {}", labels_debug(*container.labels));
            continue;
        }
        list.push_back(to_json(*app));
    }

    // A fresh configuration, read off the runtime's threads.
    auto read_name = [&config] { return config.load().get_device_name(); };
    const auto configured = co_await common::run_blocking(std::move(read_name));
    const std::string device_name = configured ? *configured : std::string(kDefaultDeviceName);

    Json body{{"apps", Json{{"deviceName", device_name}, {"list", std::move(list)}}}};
    co_return common::json::to_text(body);
}

}  // namespace velmora::web_server
