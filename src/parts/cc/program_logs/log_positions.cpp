/*
 * Keeps a log position record for each program in a JSON file, with a copy in this process's
 * memory. load, save and change_log_positions check the program id, fetch the entry for the file
 * path and hold that entry's mutex across the file work and the update of the copy. Work on one
 * program is thus serialized, while different programs do not wait for each other's files. The
 * copy is set only after a successful read or write, so a failed write leaves it as it was.
 */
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
#include <memory>
#include <mutex>
#include <unordered_map>
#include <system_error>

namespace velmora::parts::cc::program_logs {
namespace {

namespace fs = std::filesystem;

constexpr log::Target kLog{"velmora::parts::cc::program_logs"};
constexpr std::size_t kIoBuffer = 8 * 1024;

// Has to run before the id is used in a path, because log_position_file joins it to the directory
// as it is.
Result<void> check_id(std::string_view program_id) {
    if (container_name::is_valid(program_id)) return {};
    return fail(fmt::format("Invalid program id {:?}: not a valid container name", program_id));
}

// Takes the error number as an argument, so that it is captured at the call before formatting can
// change errno.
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
        // A signal interrupted the read before any data arrived, so it is simply repeated; 0 bytes
        // mark the end of the file.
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
    // The use of entries ends before the next key is added to doc, since adding a member may move
    // the others and leave this reference dangling.
    for (const auto& [id, data] : last_position) entries[id] = {{"timestamp", data.timestamp}};
    doc["refresh_tailing"] = refresh_tailing;
    return common::json::to_text(doc);
}

// The result is all or nothing: one missing or mistyped field makes the whole text an error. An
// empty "last_position" object is valid, and other members are ignored.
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
        // For an entry that is not an object, ts is only a filler; the condition below tests
        // is_object first and so never looks at it.
        const auto ts = entry.is_object() ? entry.find("timestamp") : entry.end();
        if (!entry.is_object() || ts == entry.end() || !ts->is_string())
            return fail("log positions: an entry without a \"timestamp\" string");
        out.last_position[id] = LogPositionData{ts->get<std::string>()};
    }
    return out;
}

namespace {

// The records the process has read or written, each as its file holds it,
// by file path (tests move the directory). An entry's mutex is the record's
// leaf lock; the store's own mutex only guards the map.
struct Entry {
    std::mutex mu;
    std::optional<LogPositions> on_disk;  // none: not read yet, or unreadable
};

class Store {
public:
    // Entries are never removed, so a path keeps the same mutex for the life of the process. The
    // shared pointer lets callers lock the entry after the map's mutex has been released.
    std::shared_ptr<Entry> entry(const fs::path& path) {
        std::lock_guard lk(mu_);
        auto& e = entries_[path.string()];
        if (!e) e = std::make_shared<Entry>();
        return e;
    }

private:
    std::mutex mu_;
    std::unordered_map<std::string, std::shared_ptr<Entry>> entries_;
};

Store& store() {
    // Never destroyed: tasks may still use it while the process exits.
    static Store* s = new Store;
    return *s;
}

// The file's record; none when there is no file. With the entry locked.
Result<std::optional<LogPositions>> read_record(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::optional<LogPositions>{};
    auto text = read_all(path);
    if (!text) return unexpected(std::move(text).error());
    auto record = LogPositions::from_json_text(*text);
    if (!record) return unexpected(std::move(record).error());
    return std::optional<LogPositions>(std::move(*record));
}

// Writes `text` to a temporary file beside `path` and renames it over
// `path`. With the entry locked.
Result<void> write_file(const fs::path& path, const std::string& text) {
    const fs::path dir = path.parent_path();
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) return fail(fmt::format("Cannot create {}: {}", dir.string(), ec.message()));
        // Set only on a directory created here, as an existing one keeps its mode. The explicit
        // chmod makes the mode independent of the umask.
        if (::chmod(dir.c_str(), 0750) != 0) return os_error("Cannot set the mode of", dir, errno);
    }
    // A leading dot: no program id starts with one, so no program's file
    // can be taken for a temporary one.
    std::string temp = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
    // mkostemp writes the chosen name over the X characters, so temp holds the real file name from
    // here on. Lying in the same directory keeps the later rename within one file system.
    Fd f{::mkostemp(temp.data(), O_CLOEXEC)};
    if (f.fd < 0) return os_error("Cannot create a temporary file in", dir, errno);
    struct Unlink {
        const std::string& name;
        bool keep = false;
        ~Unlink() {
            if (!keep) ::unlink(name.c_str());
        }
    } cleanup{temp};
    // mkostemp creates the file with mode 0600. Changing it before the rename means the new file
    // never stands under its final name with the wrong mode.
    if (::fchmod(f.fd, 0640) != 0) return os_error("Cannot set the mode of", temp, errno);
    std::size_t done = 0;
    while (done < text.size()) {
        // write may accept fewer bytes than offered, so done advances by its result. If every
        // piece is taken whole, 20000 bytes go out as 8192, 8192 and 3616.
        const ssize_t n = ::write(f.fd, text.data() + done, std::min(kIoBuffer, text.size() - done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return os_error("Cannot write", path, errno);
        done += static_cast<std::size_t>(n);
    }
    // A failed close can be the first sign of a lost write: it is an error too.
    const int fd = std::exchange(f.fd, -1);
    // f has already given up the descriptor, so its destructor cannot close the number a second
    // time, when another thread may have been given it.
    if (::close(fd) != 0) return os_error("Cannot write", path, errno);
    if (::rename(temp.c_str(), path.c_str()) != 0) return os_error("Cannot replace", path, errno);
    // After the rename the temporary name no longer exists; every earlier return leaves keep false
    // and removes the file.
    cleanup.keep = true;
    return {};
}

}  // namespace

// The first call for a program reads its file and later ones answer from memory, so changes made
// to the file by another process are not noticed. Without a file, an empty record is written
// first, and if that fails the load fails. An unreadable file is an error here and stays in place,
// unlike in change_log_positions.
Result<LogPositions> LogPositions::load(std::string_view program_id) {
    if (auto ok = check_id(program_id); !ok) return unexpected(std::move(ok).error());
    const fs::path path = log_position_file(program_id);
    const auto entry = store().entry(path);
    std::lock_guard lk(entry->mu);
    if (entry->on_disk) return *entry->on_disk;
    auto read = read_record(path);
    if (!read) return unexpected(std::move(read).error());
    if (!*read) {
        const LogPositions empty;
        if (auto written = write_file(path, empty.to_json_text()); !written)
            return unexpected(std::move(written).error());
        read->emplace(empty);
    }
    // Copied into the entry before the next line moves the record out; the other order would store
    // an emptied one.
    entry->on_disk = **read;
    return std::move(**read);
}

// Replaces the whole record without looking at the previous one. To alter part of a record, use
// change_log_positions, which holds the lock from reading to writing; a change made between a load
// and a save would be lost.
Result<void> LogPositions::save(std::string_view program_id) const {
    if (auto ok = check_id(program_id); !ok) return ok;
    const fs::path path = log_position_file(program_id);
    const auto entry = store().entry(path);
    std::lock_guard lk(entry->mu);
    if (auto written = write_file(path, to_json_text()); !written) return written;
    entry->on_disk = *this;
    return {};
}

// change runs with the entry's mutex held, so it must not call load, save or change_log_positions
// for the same program: the mutex is not recursive.
Result<void> change_log_positions(std::string_view program_id, const std::function<void(LogPositions&)>& change) {
    if (auto ok = check_id(program_id); !ok) return ok;
    const fs::path path = log_position_file(program_id);
    const auto entry = store().entry(path);
    std::lock_guard lk(entry->mu);
    if (!entry->on_disk) {
        auto read = read_record(path);
        // A file that cannot be read is replaced by the changed empty record.
        if (read && *read) entry->on_disk = std::move(**read);
    }
    LogPositions record = entry->on_disk.value_or(LogPositions{});
    change(record);
    // An unchanged record costs no write. When there was no readable file, the record is written
    // even if change did nothing.
    if (entry->on_disk && record == *entry->on_disk) return {};
    if (auto written = write_file(path, record.to_json_text()); !written) return written;
    entry->on_disk = std::move(record);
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

// No value means that no position is stored, while 0 also stands for a text that is not a whole
// decimal number in range. "1700" and "+1700" give 1700 and "-5" gives -5; "12x", "+-5" and an
// empty text give 0.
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
    // from_chars stops at the first non-digit without an error, so the comparison with the end is
    // what catches "12x".
    if (ec != std::errc{} || end != t.data() + t.size() || t.empty()) return 0;
    return micros;
}

// A timestamp that does not parse leaves the stored position untouched. There is no co_await
// inside, so the file work runs on the thread that resumes this coroutine.
boost::asio::awaitable<void> update_log_position(std::string program_id, std::string timestamp) {
    const auto instant = common::parse_rfc3339(timestamp);
    if (!instant) {
        kLog.debug("Failed to parse log timestamp: {}", timestamp);
        co_return;
    }
    record_log_position(program_id, *instant);
    co_return;
}

void record_log_position(std::string_view program_id, common::UtcInstant line) {
    const common::UtcInstant position{line.seconds - 60, line.nanos};
    auto saved = change_log_positions(program_id, [&](LogPositions& record) {
        record.set_position(std::string(program_id), std::to_string(common::unix_micros(position)));
        // Cleared in the same change as the position, so both reach the file in one write.
        record.refresh_tailing = false;
    });
    if (!saved) kLog.debug("Error saving log positions for program {}: {}", program_id, saved.error().message);
}

}  // namespace velmora::parts::cc::program_logs
