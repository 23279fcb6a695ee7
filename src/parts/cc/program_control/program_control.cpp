/*
 * Carries out the start, stop and remove commands for a program's container. Start and stop share
 * one coroutine template, driven by a constant table that holds the Docker operation and the log
 * texts; removal reads the same message as stop but leaves its logging to the manager. The ids
 * pass one reader that checks the record and then the container name, so no Docker call is made
 * for an id that fails either check. Failures end in the log and are not returned to the caller.
 */
#include "parts/cc/program_control/program_control.hpp"

#include "common/json_record.hpp"
#include "common/log.hpp"
#include "parts/container_name.hpp"
#include "parts/host_command.hpp"

#include <fmt/format.h>

#include <cstring>
#include <tuple>

namespace velmora::common::json {
// {"programId": "..."} or ["..."].
template <class R>
struct ProgramIdLayout {
    static constexpr bool positional = true;
    // The member pointer depends on R, so message types that are distinct but alike can share this
    // layout.
    static constexpr auto fields = std::make_tuple(Field<R, std::string>{"programId", &R::program_id});
};
template <>
struct RecordLayout<parts::cc::program_control::StartProgramMessage>
    : ProgramIdLayout<parts::cc::program_control::StartProgramMessage> {
    static constexpr std::string_view name = "start program message";
};
template <>
struct RecordLayout<parts::cc::program_control::StopProgramMessage>
    : ProgramIdLayout<parts::cc::program_control::StopProgramMessage> {
    static constexpr std::string_view name = "stop program message";
};
}  // namespace velmora::common::json

namespace velmora::parts::cc::program_control {
namespace {

namespace asio = boost::asio;
using deploy::docker::ContainerLifecycleOutcome;
using deploy::docker::DockerManager;

constexpr log::Target kLog{"velmora::parts::cc::program_control"};

// Adds the name check to the plain record read; either failure comes back as the error of the same
// Result, so callers have one case to handle.
template <class M>
Result<M> read_program_message(const common::json::Json& data) {
    auto read = common::json::read_record<M>(data);
    if (!read) return read;
    // The id names a container and a log-position file.
    if (!container_name::is_valid(read->program_id)) return fail("programId is not a valid container name");
    return read;
}

// What tells a start from a stop: the Docker operation and the texts.
struct Lifecycle {
    // A pointer to a const member function that takes the id by value; an operation must have
    // exactly this signature to be put in the table.
    asio::awaitable<deploy::docker::DockerResult<ContainerLifecycleOutcome>> (DockerManager::*operation)(
        std::string) const;
    const char* unreadable;
    const char* attempting;
    const char* done;
    const char* settled;
    const char* not_found;
    const char* failed;
};

// The initialisers are positional and must follow the field order of Lifecycle. Most fields are
// plain strings, so two swapped texts would still compile and only show up as wrong log lines.
constexpr Lifecycle kStart{
    &DockerManager::start_container,     "Got an advisory to start a program but could not deserialize the request.",
    "Attempting to start program '{}'.", "Started program '{}'.",
    "Program '{}' is already running.",  "Cannot start program '{}': container not found.",
    "Failed to start program '{}': {}"};
constexpr Lifecycle kStop{
    &DockerManager::stop_container,     "Got an advisory to stop a program but could not deserialize the request.",
    "Attempting to stop program '{}'.", "Stopped program '{}'.",
    "Program '{}' is already stopped.", "Cannot stop program '{}': container not found.",
    "Failed to stop program '{}': {}"};

// The coroutine keeps `how` as a reference across its suspensions, so the table must outlive it;
// kStart and kStop have static storage. The data and the manager are taken by value and live in
// the frame.
template <class M>
asio::awaitable<void> change_program_state(const Lifecycle& how, common::json::Json data, DockerManager docker) {
    auto message = read_program_message<M>(data);
    if (!message) {
        // The texts come from the table at run time, so the compiler cannot check their
        // placeholders. `unreadable` takes none, `failed` takes the id and the error, and the
        // others take the id alone.
        kLog.error(fmt::runtime(how.unreadable));
        co_return;
    }
    const std::string& id = message->program_id;
    kLog.info(fmt::runtime(how.attempting), id);
    // A daemon that cannot be reached fails the operation, with its error text.
    auto op = (docker.*how.operation)(id);
    // The id refers into `message` and the operation runs on `docker`; both belong to this frame
    // and so last until the await ends.
    auto outcome = co_await std::move(op);
    if (!outcome) {
        kLog.error(fmt::runtime(how.failed), id, outcome.error().display());
        co_return;
    }
    // Start and stop outcomes share one switch, since the table already holds the right wording:
    // for kStart, AlreadyRunning logs "Program 'x' is already running." A container that is
    // already in the wanted state counts as information, a missing one as an error.
    switch (*outcome) {
        case ContainerLifecycleOutcome::Started:
        case ContainerLifecycleOutcome::Stopped:
            kLog.info(fmt::runtime(how.done), id);
            break;
        case ContainerLifecycleOutcome::AlreadyRunning:
        case ContainerLifecycleOutcome::AlreadyStopped:
            kLog.info(fmt::runtime(how.settled), id);
            break;
        case ContainerLifecycleOutcome::NotFound:
            kLog.error(fmt::runtime(how.not_found), id);
            break;
    }
}

std::string exit_status_text(const common::ProcessOutput& output) {
    // An exit code, when present, decides the text; the signal is looked at only without one.
    if (output.exit_code) return fmt::format("exit status: {}", *output.exit_code);
    // The abbreviation comes without its prefix and is null for an unknown number: 9 gives "KILL",
    // logged as "signal: 9 (SIGKILL)", while an unknown one is logged by number alone.
    const char* name = sigabbrev_np(output.signal);
    return name ? fmt::format("signal: {} (SIG{})", output.signal, name) : fmt::format("signal: {}", output.signal);
}

}  // namespace

Result<StartProgramMessage> read_start_program_message(const common::json::Json& data) {
    return read_program_message<StartProgramMessage>(data);
}

Result<StopProgramMessage> read_stop_program_message(const common::json::Json& data) {
    return read_program_message<StopProgramMessage>(data);
}

asio::awaitable<void> handle_start_program_message(common::json::Json data, DockerManager docker) {
    co_await change_program_state<StartProgramMessage>(kStart, std::move(data), std::move(docker));
}

asio::awaitable<void> handle_stop_program_message(common::json::Json data, DockerManager docker) {
    co_await change_program_state<StopProgramMessage>(kStop, std::move(data), std::move(docker));
}

asio::awaitable<void> handle_remove_program_message(common::json::Json data, DockerManager docker) {
    // Removal has no message type of its own; the stop message has the same shape and the same
    // check on the id.
    auto message = read_stop_program_message(data);
    if (!message) {
        kLog.error("Got an advisory to remove a docker program but could not deserialize the request.");
        co_return;
    }
    // The removal logs its own progress and failures.
    (void)co_await docker.remove_container(message->program_id);
}

void log_command_failure(std::string_view context, common::ProcessOutput output) {
    // The level is checked before the call because its arguments, the formatted status and both
    // outputs, would be built even if the line were then dropped.
    if (log::enabled(kLog.name, log::Level::Error)) {
        kLog.error("{}. status={} stdout='{}' stderr='{}'", context, exit_status_text(output),
                   output_for_log(output.out), output_for_log(output.err));
    }
    // The output goes with `output`.
}

}  // namespace velmora::parts::cc::program_control
