/*
 * Speaks the Docker Engine HTTP API over a Unix socket. Each request first needs the API version,
 * which is negotiated by a ping, cached in the shared state and put in front of the path; a
 * connection failure drops the cached value so that the next request negotiates again. Ordinary
 * calls read a whole answer and turn its JSON into plain structs, while log streaming keeps its
 * connection open and hands it to a LogStream. Container names are checked before a request is
 * built, and failures come back as DockerError values.
 */
#include "parts/deploy/docker/client.hpp"

#include "common/json.hpp"
#include "parts/container_name.hpp"
#include "parts/deploy/docker/pull.hpp"
#include "parts/deploy/docker/registry_auth.hpp"
#include "parts/deploy/docker/transport.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <cstdlib>
#include <mutex>

namespace velmora::parts::deploy::docker {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

// Bodies of ordinary answers (listings, inspections) stay far below this.
constexpr std::size_t kBodyLimit = 64 * 1024 * 1024;

// Percent-encodes everything but letters, digits and "-._~", so the result fits a path segment as
// well as a query value: "nginx:1.25" becomes "nginx%3A1.25", and a "/" or "&" can't split the
// URL.
std::string enc(std::string_view s) { return boost::urls::encode(s, boost::urls::unreserved_chars); }

const char* flag(bool b) { return b ? "true" : "false"; }

// Accepts exactly "major.minor" and yields numbers, so that versions compare by value. "1.44"
// gives {1, 44}; "1", "1." and "1.44.0" give none.
std::optional<std::pair<int, int>> parse_version(std::string_view v) {
    const auto dot = v.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    int major = 0, minor = 0;
    const auto a = std::from_chars(v.data(), v.data() + dot, major);
    const auto b = std::from_chars(v.data() + dot + 1, v.data() + v.size(), minor);
    // The pointer checks demand that both numbers use up their whole part: in "1.44.0" the second
    // one stops at the next dot, short of the end, and is refused.
    if (a.ec != std::errc{} || a.ptr != v.data() + dot || b.ec != std::errc{} || b.ptr != v.data() + v.size())
        return std::nullopt;
    return std::pair{major, minor};
}

DockerError bad_json(std::string_view what) {
    return DockerError::make(DockerError::Kind::InvalidJson,
                             fmt::format("The Docker daemon's answer to {} is not the JSON expected", what));
}

// The helpers from here to labels_at tolerate missing keys and wrong types, so one odd field
// doesn't spoil a whole answer. Here either case reads as an empty string, and a caller can't tell
// it from a stored empty one.
std::string string_at(const json& obj, const char* key) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A fraction such as 1.5 counts as absent, not rounded.
std::optional<std::int64_t> int_at(const json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<std::int64_t>();
}

// A missing key reads as false, and so does the string "true": only a JSON boolean counts.
bool bool_at(const json& obj, const char* key) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_boolean() && it->get<bool>();
}

// None means that the key is absent or no object, while an empty object gives an empty map. Labels
// whose value isn't a string are dropped one by one.
std::optional<std::map<std::string, std::string>> labels_at(const json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_object()) return std::nullopt;
    std::map<std::string, std::string> labels;
    for (const auto& [k, v] : it->items())
        if (v.is_string()) labels[k] = v.get<std::string>();
    return labels;
}

ContainerSummary summary_from(const json& c) {
    ContainerSummary s;
    s.id = string_at(c, "Id");
    // Names are copied as sent, which for Docker includes a leading "/": container "web" is listed
    // as "/web". Compare with that in mind.
    if (auto it = c.find("Names"); it != c.end() && it->is_array())
        for (const auto& n : *it)
            if (n.is_string()) s.names.push_back(n.get<std::string>());
    s.image = string_at(c, "Image");
    if (auto it = c.find("State"); it != c.end() && it->is_string()) s.state = it->get<std::string>();
    s.status = string_at(c, "Status");
    s.created = int_at(c, "Created");
    s.labels = labels_at(c, "Labels");
    return s;
}

// Writes only the fields that are set, so an absent one falls to the daemon's default instead of
// being sent as null. A set but empty `binds` is still sent, as an empty array.
json host_config_json(const HostConfig& h) {
    json out = json::object();
    if (h.binds) out["Binds"] = *h.binds;
    if (h.network_mode) out["NetworkMode"] = *h.network_mode;
    if (h.restart_policy)
        out["RestartPolicy"] = {{"Name", h.restart_policy->name},
                                {"MaximumRetryCount", h.restart_policy->maximum_retry_count}};
    if (h.privileged) out["Privileged"] = *h.privileged;
    return out;
}

// Follows the same rule as host_config_json: only the image is written unconditionally.
json container_config_json(const ContainerConfig& c) {
    json out = json::object();
    out["Image"] = c.image;
    if (c.env) out["Env"] = *c.env;
    if (c.cmd) out["Cmd"] = *c.cmd;
    if (c.labels) out["Labels"] = *c.labels;
    if (c.host_config) out["HostConfig"] = host_config_json(*c.host_config);
    if (c.tty) out["Tty"] = *c.tty;
    return out;
}

bool is_success(unsigned status) { return status >= 200 && status < 300; }

// The {:?} format quotes the name and escapes control characters, so a refused name can't break up
// the line it is printed in.
Unexpected<DockerError> name_refused(std::string_view name) {
    return docker_fail(DockerError::Kind::InvalidName,
                       fmt::format("Invalid container name {:?}: only [a-zA-Z0-9][a-zA-Z0-9_.-]+ is allowed", name));
}

}  // namespace

std::string docker_socket_from_env(const char* docker_host) {
    constexpr std::string_view scheme = "unix://";
    if (docker_host != nullptr) {
        std::string_view v(docker_host);
        if (v.starts_with(scheme) && v.size() > scheme.size()) return std::string(v.substr(scheme.size()));
    }
    return std::string(kDefaultDockerSocket);
}

// Compares as number pairs, not as text: of "1.9" and "1.10" the first is lower, though a text
// comparison would say otherwise. A side that can't be parsed loses to the other; if neither can,
// `b` is returned unparsed.
std::string lower_api_version(std::string_view a, std::string_view b) {
    const auto va = parse_version(a), vb = parse_version(b);
    if (!va) return std::string(b);
    if (!vb) return std::string(a);
    return std::string(*va <= *vb ? a : b);
}

// ---------------------------------------------------------------------------

LogStream::LogStream(std::unique_ptr<UnixHttpConnection> conn, bool multiplexed)
    : conn_(std::move(conn)), decoder_(multiplexed) {}
// Defaulted here, where transport.hpp is included, because destroying the unique_ptr needs the
// complete connection type.
LogStream::LogStream(LogStream&&) noexcept = default;
LogStream& LogStream::operator=(LogStream&&) noexcept = default;
LogStream::~LogStream() = default;

// Yields one item per call. One piece read from the connection may decode to several items or to
// none, so ready_ queues the surplus and the loop reads on until something is there or the stream
// is over. None means the end.
asio::awaitable<DockerResult<std::optional<LogOutput>>> LogStream::next() {
    while (ready_.empty()) {
        // Checked only once ready_ is empty, so items decoded from the last piece are still handed
        // out before the end is told.
        if (ended_) co_return std::optional<LogOutput>{};
        std::vector<LogOutput> items;
        auto piece = co_await conn_->read_some(std::nullopt);
        if (!piece) {
            // Marks the stream as over, so that a later call returns none and doesn't read from
            // the failed connection again.
            ended_ = true;
            co_return unexpected(std::move(piece).error());
        }
        // An empty piece means the end of the body; finish() then gives the decoder its chance to
        // hand over what it still holds or to object to an incomplete end.
        DockerResult<void> decoded = piece->empty() ? decoder_.finish(items) : decoder_.feed(*piece, items);
        if (piece->empty()) ended_ = true;
        for (auto& item : items) ready_.push_back(std::move(item));
        if (!decoded) {
            // Hand out what came before the fault first, then the fault.
            ended_ = true;
            if (ready_.empty()) co_return unexpected(std::move(decoded).error());
        }
    }
    LogOutput item = std::move(ready_.front());
    ready_.pop_front();
    co_return std::optional<LogOutput>{std::move(item)};
}

// ---------------------------------------------------------------------------

struct Client::Shared {
    std::string socket_path;
    std::chrono::steady_clock::duration timeout;
    std::chrono::steady_clock::duration pull_idle_timeout = kDefaultPullIdleTimeout;
    std::mutex mu;
    std::optional<std::string> api_version;  // guarded by mu
};

Client::Client(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

Client Client::connect_with_local_defaults() {
    return connect_with_socket(docker_socket_from_env(std::getenv("DOCKER_HOST")));
}

// Opens no connection, despite its name: it only stores the settings. A wrong path shows up at the
// first request.
Client Client::connect_with_socket(std::string socket_path, std::chrono::steady_clock::duration timeout) {
    auto shared = std::make_shared<Shared>();
    shared->socket_path = std::move(socket_path);
    shared->timeout = timeout;
    return Client(std::move(shared));
}

const std::string& Client::socket_path() const { return shared_->socket_path; }
std::chrono::steady_clock::duration Client::timeout() const { return shared_->timeout; }
std::chrono::steady_clock::duration Client::pull_idle_timeout() const { return shared_->pull_idle_timeout; }
// Takes effect for each client that holds the same Shared, not just for this one.
Client& Client::set_pull_idle_timeout(std::chrono::steady_clock::duration idle) {
    shared_->pull_idle_timeout = idle;
    return *this;
}

// Returns the cached version or asks the daemon for it. A failed ping isn't cached, so the next
// call tries again.
asio::awaitable<DockerResult<std::string>> Client::api_version() const {
    {
        // The lock ends with this block, before the co_await: a mutex held across a suspension
        // could block other coroutines or be unlocked on another thread. Two first calls may
        // therefore both ping, and each stores what it found.
        std::lock_guard lk(shared_->mu);
        if (shared_->api_version) co_return *shared_->api_version;
    }
    // Requests are named before the co_await (the g++ 12 rule, README).
    HttpRequest ping{"GET", "/_ping", {}, std::nullopt};
    auto answer = co_await http_roundtrip(shared_->socket_path, std::move(ping), deadline_after(shared_->timeout),
                                          kErrorBodyLimit);
    if (!answer) co_return unexpected(std::move(answer).error());
    // The daemon names its newest version in this header; a missing or unreadable value is
    // replaced by the fallback. The lower of that and kMaxApiVersion is used: a daemon at 1.41
    // with a maximum of 1.43 would give 1.41.
    std::string daemon = answer->head.header("api-version");
    if (!parse_version(daemon)) daemon = std::string(kFallbackApiVersion);
    std::string chosen = lower_api_version(daemon, kMaxApiVersion);
    std::lock_guard lk(shared_->mu);
    shared_->api_version = chosen;
    co_return chosen;
}

// Passes the error through unchanged, so it can wrap an error on its way out. Only a connection
// failure clears the version, because a daemon that comes back may speak another one; an error of
// another kind leaves it in place.
DockerError Client::forget_version_on(DockerError error) const {
    if (error.kind == DockerError::Kind::Connection) {
        std::lock_guard lk(shared_->mu);
        shared_->api_version.reset();
    }
    return error;
}

asio::awaitable<DockerResult<SentRequest>> send_streamed_request(const Client& client, HttpRequest request) {
    auto version = co_await client.api_version();
    if (!version) co_return unexpected(std::move(version).error());
    // The ping runs unversioned, but this request needs the prefix: "/images/create" becomes
    // "/v1.43/images/create" when 1.43 was chosen. Callers must pass the bare path, or it would be
    // prefixed twice.
    request.target = "/v" + *version + request.target;
    // Starts counting after the version is known, so a ping doesn't use up the request's time. It
    // is returned with the connection, so that the caller can read the answer's head within the
    // same limit.
    const auto deadline = deadline_after(client.timeout());
    auto conn = co_await UnixHttpConnection::open(client.socket_path(), deadline);
    if (!conn) co_return unexpected(client.forget_version_on(std::move(conn).error()));
    if (auto sent = co_await (*conn)->send(request, deadline); !sent)
        co_return unexpected(client.forget_version_on(std::move(sent).error()));
    co_return SentRequest{std::move(*conn), deadline};
}

namespace {

// One ordinary call: the whole exchange within the client's time-out.
asio::awaitable<DockerResult<HttpResponse>> call(const Client& client, std::string method, std::string path,
                                                 std::optional<std::string> body = std::nullopt) {
    // The client is held by reference across the suspensions, so it must outlive the call.
    auto version = co_await client.api_version();
    if (!version) co_return unexpected(std::move(version).error());
    HttpRequest request{std::move(method), "/v" + *version + path, {}, std::move(body)};
    auto answer =
        co_await http_roundtrip(client.socket_path(), std::move(request), deadline_after(client.timeout()), kBodyLimit);
    if (!answer) co_return unexpected(client.forget_version_on(std::move(answer).error()));
    // Docker answers 304 when a container is already started or already stopped. That passes as
    // success, so repeating start_container or stop_container does no harm.
    if (!is_success(answer->head.status) && answer->head.status != 304)
        co_return unexpected(DockerError::server_response(static_cast<std::uint16_t>(answer->head.status),
                                                          daemon_message(answer->body)));
    co_return std::move(*answer);
}

// Opens a streamed call: connection, request and the answer's head within the
// client's time-out. An error status is read (within the same time-out) and
// returned as a server response error.
asio::awaitable<DockerResult<std::pair<std::unique_ptr<UnixHttpConnection>, HttpResponseHead>>> open_stream(
    const Client& client, HttpRequest request) {
    auto sent = co_await send_streamed_request(client, std::move(request));
    if (!sent) co_return unexpected(std::move(sent).error());
    auto& conn = sent->conn;
    auto head = co_await conn->read_head(sent->deadline);
    if (!head) co_return unexpected(client.forget_version_on(std::move(head).error()));
    // Unlike in call(), a 304 is an error here, since there would be no body to stream.
    if (!is_success(head->status)) {
        auto body = co_await conn->read_rest(sent->deadline, kErrorBodyLimit);
        // If the error body can't be read, the status is still reported, with an empty message.
        co_return unexpected(DockerError::server_response(static_cast<std::uint16_t>(head->status),
                                                          body ? daemon_message(*body) : std::string()));
    }
    // The connection is moved out of `sent` and now belongs to the caller. The deadline isn't
    // passed on: it covered the exchange up to the head, not the stream that follows.
    co_return std::pair{std::move(conn), std::move(*head)};
}

}  // namespace

asio::awaitable<DockerResult<std::vector<ContainerSummary>>> Client::list_containers(bool all) const {
    auto answer = co_await call(*this, "GET", fmt::format("/containers/json?all={}", flag(all)));
    if (!answer) co_return unexpected(std::move(answer).error());
    const auto doc = common::json::parse_lenient(answer->body);
    // An answer that isn't an array fails the call as a whole, whereas single entries that aren't
    // objects are just skipped below.
    if (!doc.is_array()) co_return unexpected(bad_json("the container listing"));
    std::vector<ContainerSummary> out;
    for (const auto& c : doc)
        if (c.is_object()) out.push_back(summary_from(c));
    co_return out;
}

asio::awaitable<DockerResult<ContainerInspect>> Client::inspect_container(std::string name) const {
    // An invalid name is refused here without contacting the daemon, as in the other calls that
    // take a container name.
    if (!container_name::is_valid(name)) co_return name_refused(name);
    auto answer = co_await call(*this, "GET", fmt::format("/containers/{}/json", enc(name)));
    if (!answer) co_return unexpected(std::move(answer).error());
    const auto doc = common::json::parse_lenient(answer->body);
    if (!doc.is_object()) co_return unexpected(bad_json("a container inspection"));
    ContainerInspect out;
    out.id = string_at(doc, "Id");
    out.name = string_at(doc, "Name");
    // A missing "State" or "Config" isn't an error: the matching fields keep their defaults. Only
    // an answer that is no JSON object fails.
    if (auto st = doc.find("State"); st != doc.end() && st->is_object()) {
        out.state = ContainerState{string_at(*st, "Status"), bool_at(*st, "Running"), bool_at(*st, "Paused"),
                                   bool_at(*st, "Restarting"), int_at(*st, "ExitCode")};
    }
    if (auto cfg = doc.find("Config"); cfg != doc.end() && cfg->is_object()) {
        out.image = string_at(*cfg, "Image");
        out.tty = bool_at(*cfg, "Tty");
        out.labels = labels_at(*cfg, "Labels").value_or(std::map<std::string, std::string>{});
    }
    co_return out;
}

asio::awaitable<DockerResult<ContainerCreateResponse>> Client::create_container(std::string name,
                                                                                std::optional<std::string> platform,
                                                                                ContainerConfig config) const {
    if (!container_name::is_valid(name)) co_return name_refused(name);
    std::string path = "/containers/create?name=" + enc(name);
    // Without a platform the parameter is left out altogether.
    if (platform) path += "&platform=" + enc(*platform);
    std::string body;
    // dump() throws when a string isn't valid UTF-8, which an environment value or a label could
    // cause. It is turned into an error value here, like the other failures of this call.
    try {
        body = container_config_json(config).dump();
    } catch (const nlohmann::json::exception& e) {
        co_return docker_fail(DockerError::Kind::Serialization,
                              fmt::format("Could not write the container configuration: {}", e.what()));
    }
    auto answer = co_await call(*this, "POST", path, std::move(body));
    if (!answer) co_return unexpected(std::move(answer).error());
    const auto doc = common::json::parse_lenient(answer->body);
    // The id is required, as callers rely on it. contains() must come before the [] access,
    // because on a const document indexing a missing key is undefined behaviour.
    if (!doc.is_object() || !doc.contains("Id") || !doc["Id"].is_string())
        co_return unexpected(bad_json("a container creation"));
    ContainerCreateResponse out{doc["Id"].get<std::string>(), {}};
    // Warnings are optional and don't make the creation fail; they are only passed on to the
    // caller.
    if (auto w = doc.find("Warnings"); w != doc.end() && w->is_array())
        for (const auto& s : *w)
            if (s.is_string()) out.warnings.push_back(s.get<std::string>());
    co_return out;
}

asio::awaitable<DockerResult<void>> Client::start_container(std::string name) const {
    if (!container_name::is_valid(name)) co_return name_refused(name);
    auto answer = co_await call(*this, "POST", fmt::format("/containers/{}/start", enc(name)));
    if (!answer) co_return unexpected(std::move(answer).error());
    co_return DockerResult<void>{};
}

asio::awaitable<DockerResult<void>> Client::stop_container(std::string name) const {
    if (!container_name::is_valid(name)) co_return name_refused(name);
    auto answer = co_await call(*this, "POST", fmt::format("/containers/{}/stop", enc(name)));
    if (!answer) co_return unexpected(std::move(answer).error());
    co_return DockerResult<void>{};
}

asio::awaitable<DockerResult<void>> Client::remove_container(std::string name, RemoveContainerOptions o) const {
    if (!container_name::is_valid(name)) co_return name_refused(name);
    auto answer = co_await call(
        *this, "DELETE",
        fmt::format("/containers/{}?v={}&force={}&link={}", enc(name), flag(o.v), flag(o.force), flag(o.link)));
    if (!answer) co_return unexpected(std::move(answer).error());
    co_return DockerResult<void>{};
}

// Not a coroutine: the request and its header are built at the call itself, and the returned
// awaitable does the pull. That is why a header that can't be built goes through refused_pull,
// which supplies an awaitable carrying the error.
asio::awaitable<DockerResult<void>> Client::create_image(
    std::string from_image, std::optional<registry::RegistryCredentials> credentials) const {
    HttpRequest request{"POST", "/images/create?fromImage=" + enc(from_image), {}, std::nullopt};
    if (credentials) {
        auto header = registry_auth_header(*credentials);
        if (!header) return refused_pull(std::move(header).error());
        request.headers.emplace_back("X-Registry-Auth", std::move(*header));
    }
    return pull_on_transport(*this, std::move(request), PullWording::Client, std::move(credentials));
}

// Returns as soon as the answer's head has arrived; the log lines are then read through
// LogStream::next. With `follow` set the stream goes on while the container runs.
asio::awaitable<DockerResult<LogStream>> Client::logs(std::string name, LogsOptions o) const {
    if (!container_name::is_valid(name)) co_return name_refused(name);
    const std::string path =
        fmt::format("/containers/{}/logs?follow={}&stdout={}&stderr={}&since={}&until={}&timestamps={}&tail={}",
                    enc(name), flag(o.follow), flag(o.include_stdout), flag(o.include_stderr), o.since, o.until,
                    flag(o.timestamps), enc(o.tail));
    HttpRequest request{"GET", path, {}, std::nullopt};
    auto opened = co_await open_stream(*this, std::move(request));
    if (!opened) co_return unexpected(std::move(opened).error());
    const std::string type = opened->second.header("content-type");
    // A TTY container sends raw bytes, others send frames that mark stdout and stderr. The
    // caller's `tty` is only the first assumption: a content type that names the format overrides
    // it, since decoding raw bytes as frames, or the reverse, would garble the output.
    bool multiplexed = !o.tty;
    if (type.starts_with("application/vnd.docker.multiplexed-stream")) multiplexed = true;
    else if (type.starts_with("application/vnd.docker.raw-stream")) multiplexed = false;
    co_return LogStream(std::move(opened->first), multiplexed);
}

}  // namespace velmora::parts::deploy::docker
