#pragma once
// Each program's log position file: how far its container logs were sent to
// the cloud, so that a restarted log stream resumes near where the last one
// stopped. One JSON file per program in /opt/quorvan/programs/log_positions/.
//
// Log streaming, the program channels and the container start all change a
// program's record. The process keeps one copy of each record it has read,
// behind a lock of its own (a leaf lock: held for one read or one change,
// never while waiting for anything else), and writes every change through to
// the file: a temporary file renamed over the old one, so that a reader never
// meets a half-written file. A change that leaves the record as the file
// already holds it is not written.

#include "common/result.hpp"
#include "common/rfc3339.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::parts::cc::program_logs {

struct LogPositionData {
    // Microseconds since the Unix epoch (UTC) in decimal, "-" before it.
    std::string timestamp;

    bool operator==(const LogPositionData&) const = default;
};

// A new or unreadable file counts as this record with no entry and
// refresh_tailing false.
struct LogPositions {
    // Program id to position. A program's file holds at most its own entry;
    // others are kept and rewritten but never read.
    std::map<std::string, LogPositionData> last_position;
    // While true, log streaming does not move the stored position.
    bool refresh_tailing = false;

    // The program's record. A missing (or unreachable) file is created with
    // the empty record, which is returned. Program ids that are not valid
    // Docker container names are refused before they name a file.
    static Result<LogPositions> load(std::string_view program_id);
    // Writes the program's file whole: the directory made (mode 0750) when
    // missing, the file replaced with one of mode 0640. Every write error is
    // returned; the old file is then left as it was.
    Result<void> save(std::string_view program_id) const;

    void set_position(const std::string& program_id, std::string position);
    std::optional<std::string> get_timestamp(std::string_view program_id) const;
    // The stored position as microseconds: none without an entry, 0 when the
    // text is not a decimal integer (an unreadable position never holds lines back).
    std::optional<std::int64_t> get_position_micros(std::string_view program_id) const;

    // The file's compact JSON text, and its reading.
    std::string to_json_text() const;
    static Result<LogPositions> from_json_text(std::string_view text);

    bool operator==(const LogPositions&) const = default;
};

// "/opt/quorvan/programs/log_positions"; tests point it elsewhere.
std::filesystem::path log_positions_dir();
// The file of a program: the directory, the id, ".json".
std::filesystem::path log_position_file(std::string_view program_id);

// Changes the program's record in one step under its lock: a file that
// cannot be read counts as the empty record. Writes the result through
// unless the file already holds it; returns the write's error.
Result<void> change_log_positions(std::string_view program_id, const std::function<void(LogPositions&)>& change);

// Moves the program's stored position to 60 s before `timestamp` (RFC 3339)
// and clears refresh_tailing. Failures are logged at debug level only.
boost::asio::awaitable<void> update_log_position(std::string program_id, std::string timestamp);
// The same for a line whose time is read already.
void record_log_position(std::string_view program_id, common::UtcInstant line);

}  // namespace velmora::parts::cc::program_logs
