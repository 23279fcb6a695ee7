// The container manager and the Docker client against the real test daemon and
// registry (scripts/test-services, started by scripts/test).
#include "parts/cc_global.hpp"
#include "parts/deploy/docker/manager.hpp"

#include "common/rfc3339.hpp"
#include "parts/cc/program_logs/log_positions.hpp"
#include "parts/cc/program_logs/payload.hpp"
#include "support/docker_test.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace velmora::parts::deploy::docker {
namespace {

using cc_global::kNoRefreshPending;
using cc_global::kRefreshWanted;
using ::testing::HasSubstr;
using O = ContainerLifecycleOutcome;

// Exits at once on SIGTERM, so that a stop does not wait for the daemon's kill.
const std::vector<std::string> kIdle = test::DockerTest::idle_command();

// Each test gets its own manager and refresh state on top of the shared Docker helpers. Tests act
// through manager_ and then check the outcome it returns, the container's state as the daemon
// reports it, the refresh request and the captured log lines.
class DockerDaemonTest : public test::DockerTest {
protected:
    // The manager's change hook asks for a log refresh on refresh_.
    cc_global::RefreshProgramLogs refresh_ = cc_global::make_refresh_program_logs();
    // The hook captures this and reads refresh_ each time it is called, so a test can put a new
    // object into refresh_ and later requests land there. refresh_ is declared first, which means
    // it exists before the manager and is destroyed after it.
    DockerManager manager_{Client::connect_with_local_defaults(),
                           [this] { return cc_global::request_log_refresh(refresh_); }, std::chrono::milliseconds(10)};
};

// The two containers differ by one trailing letter, so a lookup that matched part of a name could
// return the wrong one or find something for "a".
TEST_F(DockerDaemonTest, ListsAndFindsByWholeName) {
    const auto idle = make("abc", kIdle, true);
    const auto fresh = make("ab", {"true"}, false);
    const auto map = test::run_async(manager_.list_containers());
    ASSERT_TRUE(map) << map.error().display();
    ASSERT_TRUE(map->contains(idle));
    EXPECT_EQ(map->at(idle).name, idle);
    EXPECT_EQ(map->at(idle).state, "running");
    // A missing creation time becomes 0 and fails this comparison, so the check covers presence as
    // well as a plausible value in Unix seconds.
    EXPECT_GT(map->at(idle).created.value_or(0), 1'700'000'000);
    EXPECT_EQ(map->at(fresh).state, "created");

    const auto found = test::run_async(manager_.find_container_by_name(idle));
    // The result has two layers: the outer one tells whether the request worked, the inner one
    // whether a container was found. Both must hold before the double dereference below.
    ASSERT_TRUE(found && *found);
    // The lookup returns the daemon's own form of the name with its leading slash, whereas the map
    // from list_containers is keyed by the bare name.
    EXPECT_EQ((*found)->names, std::vector<std::string>{"/" + idle});
    EXPECT_FALSE(*test::run_async(manager_.find_container_by_name(name("a"))));
    EXPECT_EQ((*test::run_async(manager_.find_container_by_name(fresh)))->state, "created");
}

TEST_F(DockerDaemonTest, StartOutcomesWithRefreshAndLogPosition) {
    const auto n = make("start", kIdle, false);
    // This is a reference to the fixture's member, not a copy. Assigning to it further down
    // therefore changes what the manager's hook sees.
    auto& refresh = refresh_;
    test::LogCapture logs;
    // The two clock readings enclose the start, so the stored position can be checked as a range
    // without knowing the exact moment the manager took.
    const auto before = common::unix_micros(common::utc_now());
    EXPECT_EQ(*test::run_async(manager_.start_container(n)), O::Started);
    const auto after = common::unix_micros(common::utc_now());
    EXPECT_EQ(state_of(n), "running");
    EXPECT_EQ(test::run_async(refresh->load()), kRefreshWanted);
    const auto positions = cc::program_logs::LogPositions::load(n);
    ASSERT_TRUE(positions);
    const auto at = positions->get_position_micros(n);
    ASSERT_TRUE(at);
    EXPECT_GE(*at, before);
    EXPECT_LE(*at, after);

    // A new object clears the request left by the successful start. If it still shows nothing
    // pending after the next two calls, neither of them asked for a refresh.
    refresh = cc_global::make_refresh_program_logs();
    EXPECT_EQ(*test::run_async(manager_.start_container(n)), O::AlreadyRunning);
    EXPECT_EQ(*test::run_async(manager_.start_container(name("none"))), O::NotFound);
    EXPECT_EQ(test::run_async(refresh->load()), kNoRefreshPending);
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                                "INFO: Container with name " + n + " exists, starting.",
                                "INFO: Successfully started container " + n + ".",
                                "INFO: Container with name " + n + " is already running.",
                                "INFO: No container with name " + name("none") + " found.",
                            }));
}

// Lines of the container's last run after the stored position were never
// sent (it stopped while its channel lagged behind): a start must not move
// the position past them. With no earlier position it is the start's time.
TEST_F(DockerDaemonTest, AStartKeepsAnEarlierStoredPosition) {
    const auto n = make("keep", kIdle, false);
    cc::program_logs::LogPositions stored;
    // This value lies far before the present, so a start that overwrote the position with its own
    // time would be noticed. It has to be saved before the start, which is when the manager
    // decides whether to keep it.
    stored.set_position(n, "1000000");
    ASSERT_TRUE(stored.save(n));
    EXPECT_EQ(*test::run_async(manager_.start_container(n)), O::Started);
    const auto positions = cc::program_logs::LogPositions::load(n);
    ASSERT_TRUE(positions);
    EXPECT_EQ(positions->get_timestamp(n), "1000000");
}

TEST_F(DockerDaemonTest, StopOutcomesWithRefresh) {
    const auto n = make("stop", kIdle, true);
    const auto fresh = make("fresh", kIdle, false);
    auto& refresh = refresh_;
    test::LogCapture logs;
    // The container was started by make(), so this is the one call in the test that really stops
    // something and the one that must request a refresh.
    EXPECT_EQ(*test::run_async(manager_.stop_container(n)), O::Stopped);
    EXPECT_EQ(state_of(n), "exited");
    EXPECT_EQ(test::run_async(refresh->load()), kRefreshWanted);

    refresh = cc_global::make_refresh_program_logs();
    EXPECT_EQ(*test::run_async(manager_.stop_container(n)), O::AlreadyStopped);
    // A container that was created but never started counts as already stopped, although its state
    // is "created" and not "exited".
    EXPECT_EQ(*test::run_async(manager_.stop_container(fresh)), O::AlreadyStopped);
    EXPECT_EQ(*test::run_async(manager_.stop_container(name("none"))), O::NotFound);
    EXPECT_EQ(test::run_async(refresh->load()), kNoRefreshPending);
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                                "INFO: Container with name " + n + " exists, stopping.",
                                "INFO: Successfully stopped container " + n + ".",
                                "INFO: Container with name " + n + " is already stopped.",
                                "INFO: Container with name " + fresh + " is already stopped.",
                                "INFO: No container with name " + name("none") + " found.",
                            }));
    // Only a start records a log position.
    EXPECT_FALSE(std::filesystem::exists(cc::program_logs::log_position_file(n)));
}

TEST_F(DockerDaemonTest, RemovesPresentAndAbsentContainers) {
    const auto n = make("rm", kIdle, true);
    auto& refresh = refresh_;
    test::LogCapture logs;
    // The container is still running here, so removal must cope with that without a separate
    // stop_container call from the caller.
    EXPECT_TRUE(test::run_async(manager_.remove_container(n)));
    EXPECT_EQ(state_of(n), "missing");
    EXPECT_EQ(test::run_async(refresh->load()), kRefreshWanted);

    refresh = cc_global::make_refresh_program_logs();
    // Removing an absent container is a success, so callers may repeat the call. Only the log and
    // the missing refresh request show that nothing was done.
    EXPECT_TRUE(test::run_async(manager_.remove_container(n)));
    EXPECT_EQ(test::run_async(refresh->load()), kNoRefreshPending);
    // The second attempt ends at the lookup, so the sleep line appears once. The comparison fixes
    // the wording of that line and does not measure how long the wait takes.
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                                "INFO: Attempting to remove container " + n + ".",
                                "INFO: Container with name " + n + " exists, starting removal.",
                                "INFO: Mandatory sleep of 8 seconds",
                                "INFO: Successfully removed container " + n + ".",
                                "INFO: Attempting to remove container " + n + ".",
                                "INFO: No container with name " + n + " found.",
                            }));
}

TEST_F(DockerDaemonTest, PullsFromThePasswordProtectedRegistry) {
    const std::string registry = env("VELMORA_TEST_REGISTRY");
    const std::string image = env("VELMORA_TEST_REGISTRY_IMAGE");
    registry::RegistryCredentials right;
    right.username = env("VELMORA_TEST_REGISTRY_USER");
    right.password = env("VELMORA_TEST_REGISTRY_PASSWORD");
    right.serveraddress = registry;
    // Only the password differs from the valid credentials, so the refusal below can't come from a
    // wrong user or server address.
    registry::RegistryCredentials wrong = right;
    wrong.password = "not-the-password";

    test::LogCapture logs;
    const auto anonymous = test::run_async(manager_.pull_image_reference(image, std::nullopt));
    // The error is read right after this, so the test must end here if the pull unexpectedly
    // succeeded.
    ASSERT_FALSE(anonymous);
    EXPECT_TRUE(anonymous.error().is_server_response()) << anonymous.error().debug();
    EXPECT_THAT(anonymous.error().message, HasSubstr("basic auth"));

    const auto refused = test::run_async(manager_.pull_image_reference(image, wrong));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is_server_response()) << refused.error().debug();
    EXPECT_THAT(refused.error().message, HasSubstr("unauthorized"));  // the daemon's own words
    // The error text may be shown to users or logged, so it must not repeat the password that was
    // sent.
    EXPECT_THAT(refused.error().message, ::testing::Not(HasSubstr("not-the-password")));

    EXPECT_TRUE(test::run_async(manager_.pull_image_reference(image, right)));
    // The legacy path: registry prefix, image name, user and password.
    EXPECT_TRUE(test::run_async(
        manager_.pull_image("velmora/busybox:latest", registry + "/", *right.username, *right.password)));
    // The two pulls log different names: pull_image_reference logs the full reference it was
    // given, pull_image the image name without the registry prefix.
    const auto lines = logs.lines();
    EXPECT_THAT(lines, ::testing::Contains("INFO: Successfully pulled image: " + image));
    EXPECT_THAT(lines, ::testing::Contains("INFO: Successfully pulled image: velmora/busybox:latest"));
    // The capture began before the first pull, so this covers the output of the failed attempts as
    // well as the successful ones.
    EXPECT_THAT(logs.text(), ::testing::Not(HasSubstr(*right.password)));
}

// Reads a whole log stream (the container has exited by its end).
std::vector<LogOutput> read_all(const Client& docker, const std::string& n, bool tty) {
    LogsOptions o;
    // Following keeps the stream open until the container exits, so a command that never ends
    // would keep read_all from returning.
    o.follow = o.include_stdout = o.include_stderr = o.timestamps = true;
    // This must match how the container was created: without a terminal the daemon sends framed
    // output, with one it sends raw bytes, and the decoder has to know which to expect.
    o.tty = tty;
    // The coroutine uses the lambda's reference captures after each suspension. The temporary
    // lambda lives until the end of this full expression, and run_async has finished the coroutine
    // by then.
    return test::run_async([&]() -> boost::asio::awaitable<std::vector<LogOutput>> {
        std::vector<LogOutput> items;
        auto stream = co_await docker.logs(n, o);
        // ASSERT_TRUE can't be used in a coroutine because it expands to a plain return. The
        // failure is recorded here and the next line leaves with co_return.
        EXPECT_TRUE(stream) << stream.error().display();
        if (!stream) co_return items;
        for (;;) {
            auto item = co_await stream->next();
            EXPECT_TRUE(item) << item.error().display();
            // An error and the regular end, an empty optional, both stop the loop. After an error
            // the caller still gets the items read so far.
            if (!item || !*item) co_return items;
            items.push_back(std::move(**item));
        }
    }());
}

TEST_F(DockerDaemonTest, FollowsALogStreamLineByLineWithTimestamps) {
    // Standard output and standard error reach the daemon through separate pipes, so lines written
    // back to back could arrive in either order. The pauses make the order one, two, three
    // dependable.
    const auto n = make("logs", {"sh", "-c", "echo one; sleep 0.3; echo two >&2; sleep 0.3; printf 'three\\n'"}, true);
    const auto items = read_all(docker_, n, false);
    ASSERT_EQ(items.size(), 3u);
    const std::pair<LogSource, std::string> want[] = {
        {LogSource::StdOut, "one\n"}, {LogSource::StdErr, "two\n"}, {LogSource::StdOut, "three\n"}};
    std::optional<common::UtcInstant> last;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const auto& line = items[i].bytes;
        // With timestamps on, a line reads "<time> <text>". The time holds no blank, so the first
        // one is the divider even if the text has more.
        const auto blank = line.find(' ');
        ASSERT_NE(blank, std::string::npos) << line;
        const auto at = common::parse_rfc3339(line.substr(0, blank));
        ASSERT_TRUE(at) << line;
        EXPECT_EQ(items[i].source, want[i].first);
        EXPECT_EQ(line.substr(blank + 1), want[i].second);
        // Equal times are accepted, only a step backwards fails. The first line has nothing to be
        // compared with.
        if (last) {
            EXPECT_LE(*last, *at);
        }
        last = at;
        EXPECT_TRUE(cc::program_logs::create_payload(line.substr(blank + 1), line.substr(0, blank)));
    }
    EXPECT_EQ(state_of(n), "exited");

    // A container with a terminal gives its raw output.
    const auto t = make("tty", {"sh", "-c", "echo raw"}, true, true);
    const auto raw = read_all(docker_, t, true);
    ASSERT_EQ(raw.size(), 1u);
    EXPECT_EQ(raw[0].source, LogSource::Console);
    // The terminal turns "\n" into "\r\n", and the leading blank is the one after the timestamp.
    EXPECT_THAT(raw[0].bytes, ::testing::EndsWith(" raw\r\n"));

    // Output without a newline is handed out in bounded pieces, none of it lost.
    const auto endless = make("tty-long", {"sh", "-c", "head -c 40000 /dev/zero | tr '\\0' x"}, true, true);
    // Read after the exit: a daemon that follows a container as it exits may
    // close the stream before its last line without newline.
    test::eventually([&] { return state_of(endless) == "exited"; });
    const auto pieces = read_all(docker_, endless, true);
    std::size_t xs = 0;
    for (const auto& piece : pieces) {
        EXPECT_LE(piece.bytes.size(), LogDecoder::kMaxRawLine);
        // Only the letter x is counted because pieces can also hold timestamps, which contain no
        // x. The total therefore equals the bytes the command printed, however they were cut.
        xs += static_cast<std::size_t>(std::count(piece.bytes.begin(), piece.bytes.end(), 'x'));
    }
    EXPECT_EQ(xs, 40000u);
}

TEST_F(DockerDaemonTest, CreatesPrivilegedHostNetworkContainersWithLabels) {
    ContainerConfig config;
    config.image = env("VELMORA_TEST_IMAGE");
    config.cmd = kIdle;
    config.env = std::vector<std::string>{"A=1"};
    config.labels = std::map<std::string, std::string>{{"qrv.app.appName", "Demo"}, {"qrv.app.isVisible", "true"}};
    // The values are positional, so their order must follow the members of HostConfig: "host" is
    // the network mode and the last true asks for a privileged container.
    config.host_config = HostConfig{std::nullopt, "host", RestartPolicy{"always", 0}, true};
    const auto n = name("priv");
    const auto created = test::run_async(docker_.create_container(n, "", config));
    ASSERT_TRUE(created) << created.error().display();
    // This test doesn't use make(), so it adds the name to the fixture's list itself, before a
    // later assertion can end the test early.
    created_.push_back(n);
    EXPECT_FALSE(created->id.empty());
    const auto started = test::run_async(docker_.start_container(n));
    ASSERT_TRUE(started) << started.error().display();
    const auto inspected = test::run_async(docker_.inspect_container(n));
    ASSERT_TRUE(inspected);
    EXPECT_TRUE(inspected->state && inspected->state->running);
    // The daemon merges an image's labels into those of the container, so exact equality also
    // relies on the test image having none.
    EXPECT_EQ(inspected->labels, *config.labels);
    EXPECT_EQ(inspected->name, "/" + n);

    const auto listed = test::run_async(docker_.list_containers(false));
    ASSERT_TRUE(listed);
    const auto it = std::find_if(listed->begin(), listed->end(),
                                 [&](const ContainerSummary& c) { return c.names == std::vector{"/" + n}; });
    // The iterator is dereferenced next, so a container missing from the list must end the test
    // here.
    ASSERT_NE(it, listed->end());
    EXPECT_EQ(it->labels, config.labels);

    // A name that is taken is the daemon's conflict, with its message.
    const auto again = test::run_async(docker_.create_container(n, "", config));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().status, 409);
    EXPECT_THAT(again.error().message, HasSubstr("already in use"));
}

}  // namespace
}  // namespace velmora::parts::deploy::docker
