#pragma once
// Runs one coroutine to completion on a runtime of its own, for tests.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace velmora::test {

template <class T>
T run_async(boost::asio::awaitable<T> op) {
    boost::asio::io_context ctx;
    std::exception_ptr error;
    if constexpr (std::is_void_v<T>) {
        boost::asio::co_spawn(ctx, std::move(op), [&](std::exception_ptr e) { error = e; });
        ctx.run();
        if (error) std::rethrow_exception(error);
    } else {
        std::optional<T> out;
        boost::asio::co_spawn(
            ctx, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(op)); },
            [&](std::exception_ptr e) { error = e; });
        ctx.run();
        if (error) std::rethrow_exception(error);
        return std::move(*out);
    }
}

}  // namespace velmora::test
