/*
 * Posts the notice that the requested relay changes are done and turns the answer into success or
 * failure.
 */
#include "parts/api/notify_relay_changes.hpp"

#include "common/log.hpp"
#include "parts/errors.hpp"

namespace velmora::parts::api {
namespace {
constexpr log::Target kLog{"velmora::parts::api"};
}

boost::asio::awaitable<Result<void>> notify_relay_changes_completed(const AgentApi& api) {
    std::string path = "/agent/authenticated/relays/notify-associated-relay-changes-are-completed";
    // The empty braces make an empty body string.
    auto response = co_await api.post_authenticated(std::move(path), {});
    // Kept apart from a refusal, so the caller receives the transport error itself, not the
    // general message below.
    if (!response) co_return unexpected(std::move(response).error());
    if (response->status != 200) {
        kLog.error("{}", errors::coded(errors::ErrorCode::RelayChangeNotifyFailed));
        co_return fail("Could not notify API of completion of relay changes");
    }
    kLog.info("Informed cloud that the latest relay configuration requests have been met.");
    co_return Result<void>{};
}

}  // namespace velmora::parts::api
