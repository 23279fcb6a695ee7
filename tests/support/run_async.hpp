#pragma once
// Runs one coroutine to completion on a runtime of its own, for tests.

#include "support/deadline.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace velmora::test {

// Returns the result of `op` or throws its exception. Throws when `op` has not
// finished after `deadline`; it is then dropped where it stands.
template <class T>
T run_async(boost::asio::awaitable<T> op, std::chrono::steady_clock::duration deadline = kRunDeadline) {
    std::exception_ptr error;
    bool finished = false;
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> out;
    boost::asio::io_context ctx;
    auto body = [&]() -> boost::asio::awaitable<void> {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(op);
            out.emplace(true);
        } else {
            out.emplace(co_await std::move(op));
        }
    };
    boost::asio::co_spawn(ctx, std::move(body), [&](std::exception_ptr e) {
        error = e;
        finished = true;
    });
    ctx.run_for(deadline);
    if (!finished) throw deadline_passed("run_async", deadline);
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>) return std::move(*out);
}

}  // namespace velmora::test
