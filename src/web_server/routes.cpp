/*
 * Turns a request head into an answer. handle_request cuts the path out of the target with
 * route_path and picks one branch: the index page, the app list, the link state, the header logo,
 * or an embedded file for any other path. The asynchronous routes write into one heap-allocated
 * Response that handle_request owns and moves out at the end. Uploads and removals of the logo
 * pass is_cross_site first, which compares Origin and Host as parsed host and port pairs; a
 * refusal happens before the body is read or the store is touched.
 */
#include "web_server/routes.hpp"

#include "parts/assets/debug_text.hpp"

#include "web_server/apps.hpp"
#include "web_server/embedded.hpp"
#include "web_server/upload.hpp"

#include "parts/assets/store.hpp"

#include "common/json.hpp"
#include "common/log.hpp"

#include <boost/beast/http/verb.hpp>

#include <algorithm>
#include <cctype>
#include <optional>

namespace velmora::web_server {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using common::json::Json;
using parts::cc_global::ConnectionMode;

constexpr log::Target kLog{"velmora::web_server"};

// The routes fill in the caller's answer rather than return one, so that no
// frame holds answers (the g++ 12 rule on large frames, README).

Response with_status(unsigned status, std::string_view body) {
    Response r;
    r.status = status;
    r.body = std::string(body);
    return r;
}

// The page may be framed by itself alone: a frame on another site could make
// a visitor click its logo removal.
void add_framing_headers(Response& r) {
    r.headers.push_back({"Content-Security-Policy", "frame-ancestors 'self'"});
    r.headers.push_back({"X-Frame-Options", "SAMEORIGIN"});
}

Response index_page() {
    const auto index = find_embedded("index.html");
    if (!index) {
        kLog.error("Error reading index.html");
        return with_status(500, "Internal Server Error");
    }
    Response r;
    add_framing_headers(r);
    r.embedded = *index;
    return r;
}

Response embedded_file(std::string_view path) {
    const auto relative = path.starts_with('/') ? path.substr(1) : path;
    const auto bytes = find_embedded(relative);
    if (!bytes) {
        // The path is the client's own text, so it is logged in quoted form; the answer does not
        // repeat it.
        kLog.error("File not found: {}", parts::assets::debug_quoted(path));
        return with_status(404, "Not Found");
    }
    Response r;
    const auto type = content_type_for(relative);
    r.headers.push_back({"Content-Type", std::string(type)});
    if (type == "text/html") add_framing_headers(r);
    r.embedded = *bytes;
    return r;
}

asio::awaitable<void> state(ConnectionMode mode, Response& out) {
    // Never waits behind a command that the link is handling.
    out.body =
        common::json::to_text(Json{{"state", mode->current() == parts::cc_global::kOnline ? "online" : "offline"}});
    co_return;
}

// The tag of the stored logo, which the page asks for only when there is one
// (a logo's 404 would stand as an error in the browser's console).
asio::awaitable<void> add_logo_tag(Response& out) {
    const auto logo = co_await parts::assets::recorded_header_logo();
    // No recorded logo means no X-Header-Logo field at all, which is how the page can tell that
    // there is nothing to fetch.
    if (!logo) co_return;
    const std::string etag = "\"" + logo->sha256 + "\"";
    if (is_valid_header_value(etag)) out.headers.push_back({"X-Header-Logo", etag});
}

asio::awaitable<void> apps(parts::deploy::docker::Client docker, parts::config::ConfigSource config, Response& out) {
    auto body = co_await get_visible_apps_json(std::move(docker), std::move(config));
    if (!body) {
        kLog.error("{}", body.error().message);
        out = with_status(500, "Failed to fetch app info");
    } else {
        out.headers.push_back({"Content-Type", "application/json"});
        out.body = std::move(*body);
    }
    // Must come after the body is settled: the failure branch replaces the whole answer, and a tag
    // added earlier would be lost with it. A failed app list therefore still carries the logo tag.
    co_await add_logo_tag(out);
}

// The first If-None-Match, when it is visible ASCII (tabs allowed).
std::optional<std::string_view> if_none_match(const RequestHead& request) {
    const auto it = request.find(http::field::if_none_match);
    if (it == request.end()) return std::nullopt;
    // The returned view points into the request's own field storage, so it must not outlive the
    // request.
    const auto v = it->value();
    const bool visible = std::all_of(v.begin(), v.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b == '\t' || (b >= 0x20 && b < 0x7F);
    });
    if (!visible) return std::nullopt;
    return std::string_view(v.data(), v.size());
}

Response logo_response(const RequestHead& request, std::unique_ptr<parts::assets::StoredImage> stored) {
    // A null `stored` means that the load gave no image. The entry's hash and type are checked
    // before any header is built from them, since both come from the stored manifest.
    if (!stored) return plain(404, "No header logo set");
    const std::string etag = "\"" + stored->entry.sha256 + "\"";
    // A damaged manifest must not shape the answer's headers.
    if (!is_valid_header_value(etag) || !is_valid_header_value(stored->entry.mime))
        return with_status(500, "Failed to build response");
    Response r;
    // The whole value is compared, quotes included: a hash of ab12 matches only "ab12" in double
    // quotes. A missing or unusable If-None-Match is an empty optional, which never equals the
    // tag, so the image is sent.
    if (if_none_match(request) == std::optional<std::string_view>(etag)) {
        r.status = 304;
        r.headers.push_back({"ETag", etag});
        return r;
    }
    r.headers = {{"Content-Type", stored->entry.mime},
                 {"X-Content-Type-Options", "nosniff"},
                 {"Content-Disposition", "inline"},
                 {"Cache-Control", "no-cache"},
                 {"ETag", etag}};
    // Moved last, because the header values above are read from stored->entry. From here the
    // answer owns the open file.
    r.file = std::move(stored);
    return r;
}

asio::awaitable<void> download(const RequestHead& request, Response& out) {
    auto stored = co_await parts::assets::load_header_logo();
    out = logo_response(request, stored ? std::make_unique<parts::assets::StoredImage>(std::move(*stored)) : nullptr);
}

asio::awaitable<void> remove(Response& out) {
    auto removed = co_await parts::assets::remove_header_logo();
    // The detailed error goes to the log alone; the client gets a fixed sentence.
    if (!removed) {
        kLog.error("Could not remove the header logo: {}", removed.error().debug());
        out = plain(500, "Could not remove the image");
        co_return;
    }
    out.headers.push_back({"Content-Type", "application/json"});
    out.body = common::json::to_text(Json{{"ok", true}, {"removed", *removed}});
}

Response refused_cross_site() {
    auto r = plain(403, "Forbidden");
    // The body of a refused upload is still unread, and on a kept connection it would stand in
    // front of the next request.
    r.close = true;
    return r;
}

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

struct HostPort {
    std::string host;  // lower case
    std::string port;
    bool operator==(const HostPort&) const = default;
};

// "host", "host:port", "[v6]" or "[v6]:port"; none when malformed.
std::optional<HostPort> parse_authority(std::string_view a, std::string_view default_port) {
    std::string_view host, port;
    if (a.starts_with('[')) {
        const auto close = a.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        // The brackets stay part of the host, so the colons inside an IPv6 address are not taken
        // for the port separator: "[::1]:8080" gives host "[::1]" and port "8080".
        host = a.substr(0, close + 1);
        const auto rest = a.substr(close + 1);
        if (!rest.empty() && !rest.starts_with(':')) return std::nullopt;
        port = rest.empty() ? std::string_view() : rest.substr(1);
    } else {
        const auto colon = a.rfind(':');
        // Without a colon, `colon` is npos and substr takes the whole text as the host.
        host = a.substr(0, colon);
        port = colon == std::string_view::npos ? std::string_view() : a.substr(colon + 1);
    }
    if (host.empty()) return std::nullopt;
    // "host" and "host:" both end up with the default port, so the two spellings compare equal.
    // The digit test below then runs on a port that is not empty, which the `size() - 1` after it
    // relies on.
    if (port.empty()) port = default_port;
    if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    // The min keeps one digit when all are zeros: for "000" the search gives npos, min picks 2,
    // and "0" is left. Ports are compared as text, so leading zeros have to go.
    port.remove_prefix(std::min(port.find_first_not_of('0'), port.size() - 1));  // "080" is port 80
    return HostPort{lower(host), std::string(port)};
}

std::optional<HostPort> origin_host_port(std::string_view origin) {
    std::string_view default_port;
    // `rest` is a view into this local copy. That is fine because parse_authority returns strings
    // of its own, not views.
    const auto o = lower(origin);
    std::string_view rest(o);
    if (rest.starts_with("http://")) {
        default_port = "80";
        rest.remove_prefix(7);
    } else if (rest.starts_with("https://")) {
        default_port = "443";
        rest.remove_prefix(8);
    } else {
        // Any other scheme has no default port here. The opaque origin "null" also ends up in this
        // branch, and is_cross_site counts it as another site.
        return std::nullopt;
    }
    // An origin is only scheme, host and port; a path, query, fragment or user part makes it
    // malformed.
    if (rest.find_first_of("/?#@") != std::string_view::npos) return std::nullopt;
    return parse_authority(rest, default_port);
}

std::string_view header(const RequestHead& request, std::string_view name) {
    const auto it = request.find(name);
    // An absent field and an empty one both give an empty view, so callers that must tell them
    // apart call request.find first.
    if (it == request.end()) return {};
    return {it->value().data(), it->value().size()};
}

asio::awaitable<void> header_logo(const RequestHead& request, parts::assets::UploadBody& body,
                                  std::chrono::steady_clock::duration chunk_timeout, Response& out) {
    // Only the methods that change the logo are checked for their site; GET and HEAD are answered
    // for any page.
    switch (request.method()) {
        case http::verb::get:
        case http::verb::head:
            co_await download(request, out);
            co_return;
        case http::verb::post:
        case http::verb::put:
            if (is_cross_site(request)) {
                out = refused_cross_site();
                co_return;
            }
            out = co_await accept_header_logo(request, body, chunk_timeout);
            co_return;
        case http::verb::delete_:
            if (is_cross_site(request)) {
                out = refused_cross_site();
                co_return;
            }
            co_await remove(out);
            co_return;
        default:
            out = plain(405, "Method not allowed");
            co_return;
    }
}

}  // namespace

std::string_view route_path(std::string_view target) {
    // With no "?" the find gives npos and the whole target is kept.
    if (target.starts_with('/')) return target.substr(0, target.find('?'));
    if (target == "*") return target;
    const auto scheme_end = target.find("://");
    if (scheme_end == std::string_view::npos) return {};  // an authority: "host:port"
    const auto rest = target.substr(scheme_end + 3);
    const auto path_start = rest.find_first_of("/?#");
    if (path_start == std::string_view::npos || rest[path_start] != '/') return "/";
    const auto path = rest.substr(path_start);
    return path.substr(0, path.find_first_of("?#"));
}

bool is_cross_site(const RequestHead& request) {
    // Once this field is present it decides alone and Origin is not looked at. "same-site",
    // "cross-site" and an empty value all count as another site.
    if (request.find("Sec-Fetch-Site") != request.end()) {
        const auto site = header(request, "Sec-Fetch-Site");
        return !(site == "same-origin" || site == "none");
    }
    if (request.find(http::field::origin) == request.end()) return false;
    const auto origin = origin_host_port(header(request, "Origin"));
    // An Origin that cannot be parsed, or one with no Host to compare it to, is refused rather
    // than let through.
    if (!origin || request.find(http::field::host) == request.end()) return true;
    const auto host = parse_authority(header(request, "Host"), "80");
    return !host || *host != *origin;
}

asio::awaitable<Response> handle_request(ServerHandles handles, const RequestHead& request,
                                         parts::assets::UploadBody& body,
                                         std::chrono::steady_clock::duration chunk_timeout) {
    auto out = std::make_unique<Response>();
    // A view into the request, as is `path` below; the caller must keep the request alive until
    // this coroutine has finished.
    const std::string_view target(request.target().data(), request.target().size());
    const auto path = route_path(target);
    if (path == "/") *out = index_page();
    else if (path == "/apps") co_await apps(std::move(handles.docker), std::move(handles.config), *out);
    else if (path == "/state") co_await state(std::move(handles.mode), *out);
    else if (path == kHeaderLogoPath) co_await header_logo(request, body, chunk_timeout, *out);
    else *out = embedded_file(path);
    co_return std::move(*out);
}

}  // namespace velmora::web_server
