#pragma once
// Driving an io_context from a test: tasks whose exceptions fail the test, and
// a run on several threads.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <thread>
#include <utility>
#include <vector>

namespace velmora::test {

// Runs `ctx` on `n` threads until it has no more work.
inline void run_on_threads(boost::asio::io_context& ctx, int n) {
    std::vector<std::thread> ts;
    for (int i = 0; i < n; ++i) ts.emplace_back([&] { ctx.run(); });
    for (auto& t : ts) t.join();
}

// Starts the coroutine function `f` on `ctx`; its exception escapes run().
template <class F>
void start(boost::asio::io_context& ctx, F f) {
    boost::asio::co_spawn(ctx, std::move(f), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
}

}  // namespace velmora::test
