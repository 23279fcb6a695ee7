#include "startup.hpp"

#include "common/async.hpp"
#include "common/log.hpp"
#include "common/task.hpp"
#include "parts/agent_stop.hpp"
#include "parts/api/agent_api.hpp"
#include "parts/capabilities.hpp"
#include "parts/cc_global.hpp"
#include "parts/cc/command_control.hpp"
#include "parts/config.hpp"
#include "parts/constants.hpp"
#include "parts/deploy/build_report.hpp"
#include "parts/deploy/docker/manager.hpp"
#include "parts/errors.hpp"
#include "parts/assets/store.hpp"
#include "web_server/web_server.hpp"

#include "parts/solvane/tunnel.hpp"
#include "parts/terminal_tunnel/tunnel.hpp"

#include <CLI/CLI.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_future.hpp>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <optional>
#include <thread>
#include <vector>

#include <unistd.h>

namespace velmora::app {
namespace {

namespace asio = boost::asio;
using namespace parts;

constexpr log::Target kLog{"velmora"};

// Worker threads of the runtime: one per processor, at most two. The agent's
// tasks wait far more than they compute, and every further worker only adds
// wake-ups as handlers hop between threads (on an 8-core machine eight
// workers spent 7x the CPU per log line of two) and a thread's memory.
constexpr unsigned kMaxWorkers = 2;

// The runtime, for the life of the process.
asio::io_context& create_runtime() {
    static asio::io_context runtime;
    static auto work = asio::make_work_guard(runtime);
    const unsigned workers = std::clamp(std::thread::hardware_concurrency(), 1u, kMaxWorkers);
    for (unsigned i = 0; i < workers; ++i) {
        std::thread([] {
            for (;;) {
                try {
                    runtime.run();
                    return;
                } catch (const std::exception& e) {
                    // A task that lets an exception escape ends only itself.
                    kLog.error("A task failed: {}", e.what());
                }
            }
        }).detach();
    }
    return runtime;
}

// A stop ends the process within this time, whatever it is waiting for.
constexpr auto kStopDeadline = std::chrono::seconds(9);
// Of which the cloud gets this long to take the line that ends a build.
constexpr auto kBuildEndTime = std::chrono::seconds(7);

[[noreturn]] void exit_stopped() {
    static std::atomic_flag ending = ATOMIC_FLAG_INIT;
    if (ending.test_and_set()) {
        // Another thread is already ending the process: wait for the end.
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    kLog.info("Agent stopped.");
    log::flush();
    // No static destructors while other threads still run. The shells'
    // terminals close with the process, which hangs the shells up.
    std::_Exit(0);
}

// The mode watcher's period that tests of the running agent set, if any.
std::optional<std::chrono::milliseconds> test_mode_watch_period() {
    const char* ms = std::getenv("VELMORA_TEST_MODE_WATCH_PERIOD_MS");
    if (ms == nullptr) return std::nullopt;
    return std::chrono::milliseconds(std::max(1, std::atoi(ms)));
}

asio::awaitable<void> exit_at_stop_deadline() {
    co_await common::sleep_for(kStopDeadline);
    exit_stopped();
}

// SIGTERM or SIGINT (a service stop or restart, a self-update, Ctrl-C): the
// command link takes no further command, the build of a deployment in
// flight ends failed with the reason (its cloud would show it pending for
// ever), and the process exits with status 0. A second signal ends it at once.
asio::awaitable<void> stop_on_signal(asio::signal_set& signals, deploy::build_report::BuildReports builds) {
    auto [ec, number] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    kLog.info("Stopping the agent (signal {}).", number);
    agent_stop::requested().set(true);
    signals.async_wait([](const boost::system::error_code& again, int) {
        if (!again) exit_stopped();
    });
    auto ex = co_await asio::this_coro::executor;
    common::spawn(ex, "stop deadline", exit_at_stop_deadline());
    auto ending = builds.end_all("The agent is stopping.");
    (void)co_await common::with_timeout(std::move(ending), kBuildEndTime);
    exit_stopped();
}

}  // namespace

void get_version(std::ostream& out) {
    out << constants::kAgentVersion << '\n'
        << "variant: " << capabilities::variant_label() << '\n'
        << "capabilities: " << capabilities::joined_words(",") << '\n';
}

int run_command_line(int argc, char** argv) {
    CLI::App app("Remote management agent for the Quorvan service", "Quorvan Agent");
    app.require_subcommand(0, 1);
    auto* start = app.add_subcommand("start", "Starts the agent")->alias("s");
    auto* version = app.add_subcommand("version", "Returns the current version")->alias("v");
    start->callback([] { start_main_runtime(); });
    version->callback([] { get_version(std::cout); });
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    }
    if (app.get_subcommands().empty()) start_main_runtime();
    std::cout.flush();
    return 0;
}

void start_main_runtime() {
    // Few malloc arenas keep the resident size of a long-running,
    // many-threaded process flat.
    ::mallopt(M_ARENA_MAX, 2);
    asio::io_context* runtime = nullptr;
    try {
        runtime = &create_runtime();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "failed to create the runtime: %s\n", e.what());
        std::fflush(stderr);
        std::_Exit(101);
    }
    try {
        async_main(*runtime);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "start-up failed: %s\n", e.what());
        std::fflush(stderr);
        std::_Exit(101);
    }
}

namespace {
// The step's result, or its exception's text as the error. The text is taken
// on the runtime's thread: the exception itself never crosses to the caller.
asio::awaitable<Result<void>> step_result(asio::awaitable<Result<void>> step) {
    try {
        auto result = co_await std::move(step);
        co_return result;
    } catch (const std::exception& e) {
        co_return fail(e.what());
    }
}
}  // namespace

Result<void> run_start_up_step(asio::io_context& runtime, asio::awaitable<Result<void>> step) {
    return asio::co_spawn(runtime, step_result(std::move(step)), asio::use_future).get();
}

void async_main(asio::io_context& runtime) {
    // The shared flags, held for the life of the process.
    auto connection_mode = cc_global::make_connection_mode();
    auto refresh_program_logs = cc_global::make_refresh_program_logs();
    // The configuration file, read afresh by each operation, and the record
    // of the builds in flight.
    config::ConfigSource config_source{std::filesystem::path(config::kConfigPath)};
    deploy::build_report::BuildReports builds(config_source);

    // The logger. Nothing is logged before this.
    log::install(constants::LOG_FILTER_LEVEL());
    // From here on a stop is orderly (stop_on_signal).
    static asio::signal_set stop_signals(runtime, SIGTERM, SIGINT);
    common::spawn(runtime.get_executor(), "agent stop", stop_on_signal(stop_signals, builds));

    // The cloud calls to one host share kept-alive connections.
    api::use_cloud_connections(std::make_shared<common::http::ConnectionPool>());

    // The Docker Engine client with the local defaults, the agent's only
    // one (creating it opens no connection).
    auto docker = deploy::docker::Client::connect_with_local_defaults();

    // The command-and-control component loads its own configuration; a
    // missing or malformed file ends the process here. Then the program
    // channels, which command and control starts.
    auto command_control = cc::CommandControl::create(config_source);
    if (const auto period = test_mode_watch_period()) command_control.mode_watch_period = *period;
    // Held for the life of the process, like every handle in it.
    auto channels = cc::make_channel_manager(config_source, refresh_program_logs);
    static const AgentContext context{std::move(connection_mode), std::move(refresh_program_logs), std::move(channels),
                                      std::move(docker),          std::move(config_source),        std::move(builds)};

    // The subsystem's initialisation and the Docker cache prewarm, run
    // together; the prewarm's result does not matter.
    auto initialize_and_prewarm = [&]() -> asio::awaitable<Result<void>> {
        using namespace asio::experimental::awaitable_operators;
        auto init =
            command_control.initialize(context.mode, context.refresh, context.channels, context.docker, context.builds);
        const deploy::docker::DockerManager prewarmer(context.docker);
        auto prewarm = prewarmer.prewarm_local_docker_cache();
        auto both = std::move(init) && std::move(prewarm);
        auto [initialized, prewarmed] = co_await std::move(both);
        (void)prewarmed;
        co_return initialized;
    };
    // An exception that escapes the initialisation is its error.
    auto initialized = run_start_up_step(runtime, initialize_and_prewarm());
    if (!initialized) errors::fatal_error(initialized.error().message);

    kLog.info("Agent version {}", constants::kAgentVersion);

    // The asset directory; stale upload files only when it exists.
    auto set_up_assets = []() -> asio::awaitable<Result<void>> {
        if (co_await assets::ensure_assets_dir()) co_await assets::sweep_stale_uploads();
        co_return Result<void>{};
    };
    (void)run_start_up_step(runtime, set_up_assets());

    // The HTTP port of the local web server.
    const auto http_port = context.config.load().get_http_port();
    auto server = web_server::WebServer::create(http_port, {context.mode, context.docker, context.config});

    // The local web server, the Solvane tunnel and the terminal tunnel,
    // each with a clone of the connection mode; never joined.
    common::spawn(runtime.get_executor(), "web server", server->start());
    common::spawn(runtime.get_executor(), "Solvane tunnel", solvane::solvane_tunnel_task(context.mode, context.config));
    common::spawn(runtime.get_executor(), "Terminal tunnel",
                  terminal_tunnel::terminal_tunnel_task(context.mode, context.config));

    // The agent lives in its tasks from here on. The start-up thread
    //     blocks for good; it has nothing to wake up for.
    for (;;) ::pause();
}

}  // namespace velmora::app
