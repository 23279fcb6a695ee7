#pragma once
// The app list of the home screen: one entry per running container that
// carries the app labels of a deployment.

#include "common/result.hpp"
#include "parts/config.hpp"
#include "parts/deploy/docker/client.hpp"

#include <boost/asio/awaitable.hpp>

#include <map>
#include <optional>
#include <string>

namespace velmora::web_server {

struct AppInfo {
    std::string app_url;      // "appUrl", from "qrv.app.appUrl"
    bool is_visible = false;  // "isVisible": the label "qrv.app.isVisible" is exactly "true"
    std::string name;         // "name", from "qrv.app.appName", else "Unnamed"
    std::string app_icon;     // "appIcon", from "qrv.app.appIcon" (base64 PNG), else "none"

    bool operator==(const AppInfo&) const = default;
};

// None for an empty map or one without "qrv.app.appUrl" or
// "qrv.app.isVisible". Values are taken as they are.
std::optional<AppInfo> parse_app_labels(const std::map<std::string, std::string>& labels);

// The "/apps" body, {"apps":{"deviceName":...,"list":[...]}} with sorted keys,
// from the running containers that `docker` lists and the device name that
// `config` holds now; or the error text to log.
boost::asio::awaitable<Result<std::string>> get_visible_apps_json(parts::deploy::docker::Client docker,
                                                                  parts::config::ConfigSource config);

}  // namespace velmora::web_server
