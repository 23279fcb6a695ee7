#include "parts/cc/program_logs/log_positions.hpp"

#include "common/json.hpp"
#include "common/log.hpp"
#include "common/rfc3339.hpp"
#include "parts/container_name.hpp"
#include "parts/settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fmt/format.h>
#include <mutex>
#include <system_error>

namespace velmora::parts::cc::program_logs {
namespace {

namespace fs = std::filesystem;

constexpr log::Target kLog{"velmora::parts::cc::program_logs"};
constexpr std::size_t kIoBuffer = 8 * 1024;


Result<void> check_id(std::string_view program_id) {
    if (container_name::is_valid(program_id)) return {};
    return fail(fmt::format("Invalid program id {:?}: not a valid container name", program_id));
}

Unexpected<Error> os_error(std::string_view what, const fs::path& path, int err) {
    return fail(fmt::format("{} {}: {}", what, path.string(), std::system_category().message(err)));
}

// Closes on scope exit unless closed (and checked) before.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

Result<std::string> read_all(const fs::path& path) {
    Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) return os_error("Cannot open", path, errno);
    std::string text;
    char buf[kIoBuffer];
    for (;;) {
        const ssize_t n = ::read(f.fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return os_error("Cannot read", path, errno);
        if (n == 0) return text;
        text.append(buf, static_cast<std::size_t>(n));
    }
}

}  // namespace

fs::path log_positions_dir() { return settings::current().log_positions_dir; }

fs::path log_position_file(std::string_view program_id) {
    return log_positions_dir() / (std::string(program_id) + ".json");
}

std::string LogPositions::to_json_text() const {
    common::json::OrderedJson doc = common::json::OrderedJson::object();
    auto& entries = doc["last_position"] = common::json::OrderedJson::object();
    for (const auto& [id, data] : last_position) entries[id] = {{"timestamp", data.timestamp}};
    doc["refresh_tailing"] = refresh_tailing;
    return common::json::to_text(doc);
}

Result<LogPositions> LogPositions::from_json_text(std::string_view text) {
    auto doc = common::json::parse_strict(text);
    if (!doc) return unexpected(std::move(doc).error());
    if (!doc->is_object()) return fail("log positions: not a JSON object");
    const auto last = doc->find("last_position");
    if (last == doc->end() || !last->is_object()) return fail("log positions: \"last_position\" must be an object");
    const auto tailing = doc->find("refresh_tailing");
    if (tailing == doc->end() || !tailing->is_boolean())
        return fail("log positions: \"refresh_tailing\" must be a boolean");
    LogPositions out;
    out.refresh_tailing = tailing->get<bool>();
    for (const auto& [id, entry] : last->items()) {
        const auto ts = entry.is_object() ? entry.find("timestamp") : entry.end();
        if (!entry.is_object() || ts == entry.end() || !ts->is_string())
            return fail("log positions: an entry without a \"timestamp\" string");
        out.last_position[id] = LogPositionData{ts->get<std::string>()};
    }
    return out;
}

Result<LogPositions> LogPositions::load(std::string_view program_id) {
    if (auto ok = check_id(program_id); !ok) return unexpected(std::move(ok).error());
    const fs::path path = log_position_file(program_id);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        LogPositions empty;
        if (auto saved = empty.save(program_id); !saved) return unexpected(std::move(saved).error());
        return empty;
    }
    auto text = read_all(path);
    if (!text) return unexpected(std::move(text).error());
    return from_json_text(*text);
}

Result<void> LogPositions::save(std::string_view program_id) const {
    if (auto ok = check_id(program_id); !ok) return ok;
    const fs::path dir = log_positions_dir();
    const fs::path path = log_position_file(program_id);
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) return fail(fmt::format("Cannot create {}: {}", dir.string(), ec.message()));
        if (::chmod(dir.c_str(), 0750) != 0) return os_error("Cannot set the mode of", dir, errno);
    }
    Fd f{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
    if (f.fd < 0) return os_error("Cannot open", path, errno);
    if (::fchmod(f.fd, 0640) != 0) return os_error("Cannot set the mode of", path, errno);
    const std::string text = to_json_text();
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(f.fd, text.data() + done, std::min(kIoBuffer, text.size() - done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return os_error("Cannot write", path, errno);
        done += static_cast<std::size_t>(n);
    }
    // A failed close can be the first sign of a lost write: it is an error too.
    const int fd = std::exchange(f.fd, -1);
    if (::close(fd) != 0) return os_error("Cannot write", path, errno);
    return {};
}

void LogPositions::set_position(const std::string& program_id, std::string position) {
    last_position[program_id] = LogPositionData{std::move(position)};
}

std::optional<std::string> LogPositions::get_timestamp(std::string_view program_id) const {
    auto it = last_position.find(std::string(program_id));
    if (it == last_position.end()) return std::nullopt;
    return it->second.timestamp;
}

std::optional<std::int64_t> LogPositions::get_position_micros(std::string_view program_id) const {
    const auto text = get_timestamp(program_id);
    if (!text) return std::nullopt;
    std::int64_t micros = 0;
    std::string_view t = *text;
    if (t.starts_with('+')) {  // a leading "+" is part of a decimal integer; "+-" is not
        t.remove_prefix(1);
        if (t.starts_with('-')) return 0;
    }
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), micros);
    if (ec != std::errc{} || end != t.data() + t.size() || t.empty()) return 0;
    return micros;
}

boost::asio::awaitable<void> update_log_position(std::string program_id, std::string timestamp) {
    auto loaded = LogPositions::load(program_id);
    LogPositions record = loaded ? std::move(*loaded) : LogPositions{};
    const auto instant = common::parse_rfc3339(timestamp);
    if (!instant) {
        kLog.debug("Failed to parse log timestamp: {}", timestamp);
        co_return;
    }
    const common::UtcInstant position{instant->seconds - 60, instant->nanos};
    record.set_position(program_id, std::to_string(common::unix_micros(position)));
    record.refresh_tailing = false;
    if (auto saved = record.save(program_id); !saved)
        kLog.debug("Error saving log positions for program {}: {}", program_id, saved.error().message);
}

}  // namespace velmora::parts::cc::program_logs
