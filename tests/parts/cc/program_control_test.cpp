// The dispatcher's program commands and the program-state report against the
// real test daemon, with the fake cloud for the report.
#include "parts/cc/dispatcher.hpp"
#include "parts/cc/cc_handler/log_supervisor.hpp"
#include "parts/cc/program_control/program_control.hpp"
#include "parts/cc/cc_handler/program_state_pusher.hpp"
#include "parts/cc/program_state.hpp"

#include "common/rfc3339.hpp"
#include "parts/cc/program_logs/log_positions.hpp"
#include "parts/cc/program_logs/log_registry.hpp"
#include "parts/deploy/docker/manager.hpp"
#include "support/docker_test.hpp"
#include "support/fake_cloud.hpp"
#include "support/log_capture.hpp"
#include "support/test_runtime.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

namespace velmora::parts::cc {
namespace {

using namespace std::chrono_literals;
using cc_global::kNoRefreshPending;
using cc_global::kRefreshWanted;
using testing::ElementsAre;

// Gives the dispatcher its collaborators: a config that names the fake cloud, build reports read
// through that config, and a channel manager. Members are initialised in declaration order, so
// config_ must stay above builds_. The config path is handed over before SetUp has written the
// file, so nothing may read the config during construction.
class ProgramControlTest : public test::DockerTest {
protected:
    void SetUp() override {
        test::DockerTest::SetUp();
        // A return inside the base SetUp leaves only that function, so a skip or fatal failure
        // there has to be checked again here before going on.
        if (IsSkipped() || HasFatalFailure()) return;
        tmp_.write("config/default.yml",
                   "agent_id: agent-7\nagent_secret: s3cr3t\napi_base_url: " + cloud_.base_url() + "\n");
    }

    // Runs one command through the dispatcher with a fresh refresh flag and
    // returns the flag's value afterwards.
    std::uint8_t dispatch(const std::string& payload) {
        // The value returned can come only from this one command, since no other call shares the
        // flag. run_async finishes the command before the flag is read.
        auto refresh = cc_global::make_refresh_program_logs();
        test::run_async(parse_and_switch_message(payload, {channels_, refresh, docker_, config_, builds_}));
        return test::run_async(refresh->load());
    }
    // Splices data in unquoted, so it must already be valid JSON. With type request:stop-program
    // and data ["p"] the result is {"type":"request:stop-program","data":["p"]}.
    static std::string command(const std::string& type, const std::string& data) {
        return R"({"type":")" + type + R"(","data":)" + data + "}";
    }
    // Gives nullopt both when the record cannot be loaded and when it has no entry for the
    // program. Loading a missing record also creates an empty one on disk, so this call is not
    // purely a read.
    std::optional<std::int64_t> position(const std::string& n) {
        auto positions = program_logs::LogPositions::load(n);
        return positions ? positions->get_position_micros(n) : std::nullopt;
    }

    test::FakeCloud cloud_;
    const config::ConfigSource config_{tmp_ / "config/default.yml"};
    const deploy::build_report::BuildReports builds_{config_};
    // This manager holds a refresh flag from its own call, separate from the one dispatch() passes
    // and reads back.
    channel_manager::manager::ChannelManagerHandle channels_ = channel_manager::manager::make_channel_manager_handle(
        channel_manager::manager::ChannelManager(nullptr, cc_global::make_refresh_program_logs()));
};

// The container is made but not started, so the first start is a real change and the second is
// not. Only a change may ask for the log tasks to be refreshed; an unchanged or missing container
// must leave the flag alone.
TEST_F(ProgramControlTest, StartAndStopLogEachOutcomeAndAskForARefreshOnlyOnAChange) {
    const auto n = make("p", idle_command(), false);
    const auto none = name("none");
    const std::string q = "'" + n + "'";
    test::LogCapture logs;
    struct Step {
        std::string payload;
        std::uint8_t refresh;
        std::vector<std::string> lines;  // the handler's own lines, without the container manager's
    };
    // Order matters, because the first four steps act on one container: start, start again, stop,
    // stop again. Within each pair the payload switches from the object form to an array holding
    // the name, so both forms are run for both commands.
    const std::vector<Step> steps = {
        {command("request:start-program", R"({"programId":")" + n + R"("})"),
         kRefreshWanted,
         {"INFO: Attempting to start program " + q + ".", "INFO: Started program " + q + "."}},
        {command("request:start-program", R"([")" + n + R"("])"),
         kNoRefreshPending,
         {"INFO: Attempting to start program " + q + ".", "INFO: Program " + q + " is already running."}},
        {command("request:stop-program", R"({"programId":")" + n + R"(","force":true})"),
         kRefreshWanted,
         {"INFO: Attempting to stop program " + q + ".", "INFO: Stopped program " + q + "."}},
        {command("request:stop-program", R"([")" + n + R"("])"),
         kNoRefreshPending,
         {"INFO: Attempting to stop program " + q + ".", "INFO: Program " + q + " is already stopped."}},
        {command("request:start-program", R"({"programId":")" + none + R"("})"),
         kNoRefreshPending,
         {"INFO: Attempting to start program '" + none + "'.",
          "ERROR: Cannot start program '" + none + "': container not found."}},
        {command("request:stop-program", R"({"programId":")" + none + R"("})"),
         kNoRefreshPending,
         {"INFO: Attempting to stop program '" + none + "'.",
          "ERROR: Cannot stop program '" + none + "': container not found."}},
    };
    for (const auto& step : steps) {
        // Each step is compared with its exact lines, so those of the step before must go first.
        logs.clear();
        EXPECT_EQ(dispatch(step.payload), step.refresh) << step.payload;
        std::vector<std::string> own;
        // The first letter is left out of the search text so that it matches both "Program '" and
        // "program '". Lines without a quoted program name are dropped.
        for (const auto& l : logs.lines())
            if (l.find("rogram '") != std::string::npos) own.push_back(l);
        EXPECT_EQ(own, step.lines) << step.payload << "\n" << logs.text();
    }
    // The container still exists after the stop; a stop must not remove it.
    EXPECT_EQ(state_of(n), "exited");
}

// If the position were taken after the container started, a line printed at once could fall before
// it and be passed over by a stream that resumes from there.
TEST_F(ProgramControlTest, AStartRecordsAPositionBeforeWhatTheProgramPrintsAtOnce) {
    // The shell is the container's first process, which ignores TERM unless it sets a handler,
    // hence the trap. The trap runs only between foreground commands, so the short sleep keeps the
    // stop quick.
    const auto n = make("echo", {"sh", "-c", "echo first; trap 'exit 0' TERM; while true; do sleep 0.1; done"}, false);
    const auto before = common::unix_micros(common::utc_now());
    ASSERT_EQ(dispatch(command("request:start-program", R"({"programId":")" + n + R"("})")), kRefreshWanted);
    const auto at = position(n);
    ASSERT_TRUE(at);
    EXPECT_GE(*at, before);

    // The line the program printed on starting is strictly later, so a log
    // stream restarted from the position still sends it.
    deploy::docker::LogsOptions o;
    // With timestamps on, the daemon puts an RFC 3339 time and a space before the text, which is
    // what the checks below take apart.
    o.include_stdout = o.timestamps = true;
    // The coroutine uses its captures through this temporary lambda object, which lives only to
    // the end of the full expression. That is enough because run_async blocks until the coroutine
    // is done; spawning it detached would leave it with dangling captures.
    const auto first = test::run_async([&]() -> boost::asio::awaitable<std::string> {
        // Up to 100 tries with 50 ms between them, so about five seconds of pauses. Each try opens
        // a new stream, as one opened before the program has printed may end empty. If no line
        // ever comes, the empty string fails the check on the ending.
        for (int i = 0; i < 100; ++i) {
            auto stream = co_await docker_.logs(n, o);
            if (stream) {
                auto item = co_await stream->next();
                if (item && *item) co_return (*item)->bytes;
            }
            co_await common::sleep_for(50ms);
        }
        co_return std::string();
    }());
    ASSERT_THAT(first, testing::EndsWith(" first\n"));
    // Everything before the first space is the time: "2026-12-17T04:21:26Z first" gives
    // "2026-12-17T04:21:26Z".
    const auto printed = common::parse_rfc3339(first.substr(0, first.find(' ')));
    ASSERT_TRUE(printed) << first;
    EXPECT_GT(common::unix_micros(*printed), *at);

    // Neither a second start nor a stop moves the position.
    dispatch(command("request:start-program", R"([")" + n + R"("])"));
    dispatch(command("request:stop-program", R"([")" + n + R"("])"));
    EXPECT_EQ(position(n), at);
}

// The lines are compared unfiltered here, unlike in the start and stop test, so an extra line from
// any other component would fail it. Nothing was removed, so no refresh is asked for.
TEST_F(ProgramControlTest, RemovingAProgramWithoutContainerLogsOnlyTheRemovalsOwnLines) {
    const auto none = name("gone");
    test::LogCapture logs;
    EXPECT_EQ(dispatch(command("request:remove-program", R"({"programId":")" + none + R"("})")), kNoRefreshPending);
    EXPECT_THAT(logs.lines(), ElementsAre("INFO: Attempting to remove container " + none + ".",
                                          "INFO: No container with name " + none + " found."));
}

// Adds the two cloud endpoints that a state report touches: the program list it reads and the
// status report it posts.
class ProgramStateTest : public ProgramControlTest {
protected:
    // Can be called again within a test to change what the cloud lists from then on.
    void programs(const std::string& body) {
        cloud_.route("GET", "/agent/authenticated/programs", test::Reply::json(200, body));
    }
    std::vector<test::RecordedRequest> reports() const {
        return cloud_.requests_to("/agent/authenticated/programs/report-status");
    }
};

// The cloud lists the programs in another order than their containers were made, and starts with
// one that has no container. A report built from the container list would therefore differ in
// order, lack "three" and include the stray.
TEST_F(ProgramStateTest, ReportsEveryDeviceProgramInTheCloudsOrderAndNoStrayContainer) {
    const auto running = make("one", idle_command(), true);
    const auto created = make("two", idle_command(), false);
    make("stray", idle_command(), true);
    const auto missing = name("three");
    programs(R"({"programs":[{"id":")" + missing + R"(","name":"Three"},{"id":")" + running +
             R"(","name":"One","hardRealtime":true},{"id":")" + created + R"(","name":"Two"}]})");
    cloud_.route("POST", "/agent/authenticated/programs/report-status", test::Reply::json(200, "{}"));

    test::LogCapture logs;
    test::run_async(program_state::send_local_program_state_to_cloud(config_, docker_));
    ASSERT_EQ(reports().size(), 1u) << logs.text();
    const auto report = reports().at(0);
    // The daemon picks the creation times, so the expected values are read back from its own
    // listing.
    const auto listed = test::run_async(deploy::docker::DockerManager(docker_).list_containers());
    ASSERT_TRUE(listed);
    const auto created_at = [&](const std::string& n) { return std::to_string(*listed->at(n).created); };
    // A program without a container is still reported, as not-deployed with a null time. The
    // hardRealtime field of the cloud's answer is not passed on.
    EXPECT_EQ(report.body, R"({"programs":[{"id":")" + missing +
                               R"(","name":"Three","state":"not-deployed","createdAt":null},{"id":")" + running +
                               R"(","name":"One","state":"running","createdAt":)" + created_at(running) +
                               R"(},{"id":")" + created + R"(","name":"Two","state":"created","createdAt":)" +
                               created_at(created) + "}]}");
    // The names are compared as a sequence, so this pins the order of the headers as well as the
    // set.
    std::vector<std::string> names;
    for (const auto& h : report.headers) names.push_back(h.name);
    EXPECT_THAT(names, ElementsAre("Host", "Content-Type", "Accept", "Agent-Id", "Agent-Secret", "Content-Length"));
    EXPECT_EQ(report.header("Agent-Secret"), "s3cr3t");
    // A report that succeeds logs nothing.
    EXPECT_EQ(logs.text(), "");
}

TEST_F(ProgramStateTest, NothingIsPostedForNoProgramsAndARefusalIsLoggedWithItsCode) {
    // An empty list ends the job after the request for the programs, so no post is made.
    programs(R"({"programs":[]})");
    test::run_async(program_state::send_local_program_state_to_cloud(config_, docker_));
    EXPECT_TRUE(reports().empty());

    programs(R"({"programs":[{"id":"p","name":"P"}]})");
    cloud_.route("POST", "/agent/authenticated/programs/report-status", test::Reply{500, "not today"});
    test::LogCapture logs;
    // The push is called directly because its result carries the error checked below. The second
    // argument of build_report, the containers, is empty, so no daemon is needed to build this
    // report.
    const auto sent = test::run_async(program_state::push_local_programs_state_to_cloud(
        config_, program_state::build_report({{"p", "P", false}}, {})));
    // A refusal shows in two places: the returned error has a general message, while the log line
    // carries the code and the body of the cloud's answer.
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message, "Could not send local program state to API");
    EXPECT_THAT(logs.lines(), ElementsAre("ERROR: QRV-E10011 - Cannot notify the server of the local system state.. "
                                          "not today"));

    // The cloud cannot be asked: one line, no report.
    logs.clear();
    cloud_.route("GET", "/agent/authenticated/programs", test::Reply{500, ""});
    test::run_async(program_state::send_local_program_state_to_cloud(config_, docker_));
    // The one report is the refused push from above, so the failed program request has added none.
    EXPECT_EQ(reports().size(), 1u);
    EXPECT_THAT(logs.lines(),
                testing::Contains("ERROR: Could not get remote state, so didn't check local program state."));
}

// The pusher must not even ask for the program list while autonomous, which is why all requests
// are counted and not just the reports.
TEST_F(ProgramStateTest, ThePusherSendsNothingWhileAutonomousAndReportsOnceOnline) {
    programs(R"({"programs":[{"id":"p","name":"P"}]})");
    cloud_.route("POST", "/agent/authenticated/programs/report-status", test::Reply::json(200, "{}"));
    auto mode = cc_global::make_connection_mode();
    test::TestRuntime rt;
    // With a period of 20 ms, the sleep below spans about ten periods. The coroutine is detached,
    // so nothing here waits for it to end; stopping the runtime is what halts it.
    boost::asio::co_spawn(rt.context(), cc_handler::send_program_state_to_cloud(mode, config_, docker_, 20ms),
                          boost::asio::detached);
    // Many periods pass in autonomous mode without a single call.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(cloud_.requests().empty());
    rt.run(mode->store(cc_global::kOnline));
    // One round makes two requests, the program list and then the report, so after two of them the
    // first report can be read.
    ASSERT_TRUE(cloud_.wait_for_requests(2));
    EXPECT_EQ(reports().at(0).body, R"({"programs":[{"id":"p","name":"P","state":"not-deployed","createdAt":null}]})");
    rt.stop();
}

// Runs the log supervisor on a runtime of its own, steered by the tests through mode_ and
// refresh_. Those two are read and written on that same runtime through rt_.run, not from the
// test's thread.
class LogSupervisorTest : public ProgramStateTest {
protected:
    void TearDown() override {
        // The supervisor has to stop before the base class clears up, or it would go on using
        // containers and a cloud that are being taken down.
        rt_.stop();
        ProgramStateTest::TearDown();
    }
    void supervise() {
        cc_handler::LogSupervisorPeriods periods;
        // Only the wait before restarting a task that ended by itself is shortened; the other
        // periods keep their defaults.
        periods.restart_ended = 300ms;
        boost::asio::co_spawn(rt_.context(),
                              cc_handler::supervise_program_logs(mode_, config_, channels_, refresh_, docker_, periods),
                              boost::asio::detached);
    }
    std::uint8_t refresh() { return rt_.run(refresh_->load()); }
    bool wait_for_count(const test::LogCapture& logs, const std::string& line, std::size_t n) {
        return logs.wait_for(line, n);
    }

    cc_global::ConnectionMode mode_ = cc_global::make_connection_mode();
    cc_global::RefreshProgramLogs refresh_ = cc_global::make_refresh_program_logs();
    test::TestRuntime rt_;
};

// Follows the supervisor through autonomous, online, refresh and autonomous again, counting task
// starts by their log line.
TEST_F(LogSupervisorTest, StreamsWhileOnlineRestartsOnARefreshAndStopsWhenAutonomous) {
    programs(R"({"programs":[]})");
    // The shutdown and restart messages are at debug level, so the capture has to include it.
    test::LogCapture logs(log::Level::Debug);
    const std::string starting = "INFO: Starting fetching and sending program logs for any active program channels.";
    // Set before the supervisor starts, to show that a request made while autonomous is kept and
    // not used up.
    rt_.run(refresh_->store(cc_global::kRefreshWanted));
    supervise();
    // Autonomous: nothing starts, and the refresh request waits.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(refresh(), kRefreshWanted);
    EXPECT_THAT(logs.lines(), testing::Not(testing::Contains(starting)));
    rt_.run(mode_->store(cc_global::kOnline));
    ASSERT_TRUE(wait_for_count(logs, starting, 1)) << logs.text();
    // The start has used up the waiting request; left set, it would restart the new task at once.
    EXPECT_EQ(refresh(), kNoRefreshPending);

    rt_.run(refresh_->store(cc_global::kRefreshWanted));
    ASSERT_TRUE(wait_for_count(logs, starting, 2)) << logs.text();
    EXPECT_TRUE(wait_for_count(logs, "DEBUG: Program logs task stopped gracefully and will be restarted.", 1));
    EXPECT_TRUE(wait_for_count(logs,
                               "DEBUG: Sent shutdown signal to program logs task to refresh the logs for any "
                               "deployment, stopping or starting of programs",
                               1));

    rt_.run(mode_->store(cc_global::kAutonomous));
    // The full stop straight after "gracefully" tells this line from the one for a restart, which
    // goes on with "and will be restarted".
    ASSERT_TRUE(wait_for_count(logs, "DEBUG: Program logs task stopped gracefully.", 1)) << logs.text();
    EXPECT_TRUE(wait_for_count(logs, "DEBUG: Sent shutdown signal to program logs task.", 1));
    // Logged twice: by the task the refresh ended and by the one the change of mode ended.
    EXPECT_TRUE(wait_for_count(logs, "INFO: Stopped fetching and sending program logs.", 2));
    // Autonomous again: no further start.
    std::this_thread::sleep_for(200ms);
    const auto lines = logs.lines();
    // One start came from going online and one from the refresh.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), starting), 2);
}

TEST_F(LogSupervisorTest, ATaskThatEndedByItselfIsStartedAgain) {
    cloud_.route("GET", "/agent/authenticated/programs", test::Reply{500, ""});
    test::LogCapture logs(log::Level::Debug);
    rt_.run(mode_->store(cc_global::kOnline));
    supervise();
    // The refused program request ends the task with this error. No refresh is asked for, so a
    // second such line can come only from the supervisor starting it again.
    EXPECT_TRUE(wait_for_count(logs, "ERROR: Could not get remote state, so didn't start program logging.", 2))
        << logs.text();
}

// A log task whose batch waits for the manager (held by a deployment's
// channel connect) when a refresh comes: the next program-logs task starts
// only once that log task has ended, so that it cannot send after its
// replacement started.
TEST_F(LogSupervisorTest, ANewProgramLogsTaskStartsOnlyOnceTheOldOnesLogTasksHaveEnded) {
    const auto n = make("chatty", {"sh", "-c", "trap 'exit 0' TERM; while true; do echo tick; sleep 0.1; done"}, true);
    programs(R"({"programs":[{"id":")" + n + R"(","name":"P"}]})");
    test::LogCapture logs(log::Level::Debug);
    const std::string starting = "INFO: Starting fetching and sending program logs for any active program channels.";
    const auto starts = [&] {
        const auto lines = logs.lines();
        return std::count(lines.begin(), lines.end(), starting);
    };
    rt_.run(mode_->store(cc_global::kOnline));
    {
        // Taken before supervise(), so that no batch can get through the manager first. The lock
        // is held until the closing brace of this block.
        auto held = rt_.run(channels_->lock());
        supervise();
        ASSERT_TRUE(wait_for_count(logs, starting, 1)) << logs.text();
        // The first batch goes once a second of lines has come (within two
        // seconds); it now waits for the manager.
        std::this_thread::sleep_for(3s);
        rt_.run(refresh_->store(cc_global::kRefreshWanted));
        ASSERT_TRUE(wait_for_count(logs, "DEBUG: Shutdown signal received for program logs, exiting.", 1));
        std::this_thread::sleep_for(500ms);
        // The task has been told to stop, but its log task still waits for the lock, so half a
        // second later there must be no second start.
        EXPECT_EQ(starts(), 1) << logs.text();
    }
    // Leaving the block released the lock; the old log task can now end and the replacement begin.
    EXPECT_TRUE(wait_for_count(logs, starting, 2)) << logs.text();
}

// A stop or removal asked for while the next program-logs task is still
// asking the cloud which programs to follow (after a deployment, the task is
// replaced): its drain waits for that task's follower of the program instead
// of finding no follower and letting the container go with its lines unsent;
// when the task ends without following anything, the drain ends with it
// rather than at its bound.
TEST_F(LogSupervisorTest, ADrainAskedForWhileTheNextTaskStartsWaitsForThatTask) {
    const auto n = make("starting", idle_command(), true);
    // Both rounds use one supervisor. The first goes online and starts it; the second only asks
    // for a refresh, which makes it replace its running task under the new route.
    for (const bool cloud_answers : {true, false}) {
        SCOPED_TRACE(cloud_answers ? "the program is followed" : "the cloud refuses");
        // Shared with the route, which the supervisor keeps calling.
        const auto answered = std::make_shared<std::atomic<bool>>(false);
        cloud_.route(
            "GET", "/agent/authenticated/programs", [answered, cloud_answers, n](const test::RecordedRequest&) {
                // This second is the window in which the drain is asked for, after the task has
                // started but before it knows its programs.
                std::this_thread::sleep_for(1s);  // the cloud is slow to answer
                *answered = true;
                return cloud_answers ? test::Reply::json(200, R"({"programs":[{"id":")" + n + R"(","name":"P"}]})")
                                     : test::Reply{500, ""};
            });
        // A new capture for each round, so that the start line awaited below belongs to this
        // round's task.
        test::LogCapture logs;
        if (cloud_answers) {
            rt_.run(mode_->store(cc_global::kOnline));
            supervise();
        } else {
            rt_.run(refresh_->store(cc_global::kRefreshWanted));
        }
        ASSERT_TRUE(
            logs.wait_for("INFO: Starting fetching and sending program logs for any active program channels.", 1));
        // Runs on a thread of its own, since the drain blocks. If a check fails early, the
        // future's destructor still waits for the drain, for up to its bound of 60 seconds.
        auto drained =
            std::async(std::launch::async, [&] { test::run_async(program_logs::drain_program_logs(n, 60s)); });
        // 20 seconds is well below the drain's bound of 60, so being ready by then means that it
        // ended with the task and did not time out.
        ASSERT_EQ(drained.wait_for(20s), std::future_status::ready);
        // Shows that the drain did not return before the cloud had answered.
        EXPECT_TRUE(*answered);
    }
}

TEST(LogCommandFailureTest, ShowsTheStatusAndBothOutputsTrimmedAsText) {
    test::LogCapture logs;
    // The byte 0xFF is not valid UTF-8 and comes out as U+FFFD, the three bytes EF BF BD. White
    // space is trimmed at both ends of each output.
    program_control::log_command_failure("Failed to run update", {1, 0, false, "  out\xff\n", "\terr \n"});
    // Without an exit status the signal is shown instead, with its name. Empty outputs still
    // appear, as empty quotes.
    program_control::log_command_failure("Killed", {std::nullopt, 9, false, "", ""});
    EXPECT_THAT(logs.lines(),
                ElementsAre("ERROR: Failed to run update. status=exit status: 1 stdout='out\xEF\xBF\xBD' stderr='err'",
                            "ERROR: Killed. status=signal: 9 (SIGKILL) stdout='' stderr=''"));
}

}  // namespace
}  // namespace velmora::parts::cc
