#pragma once
// The notice that tells the cloud that the relay configuration it asked for
// (the WireGuard link) is in place.

#include "common/result.hpp"
#include "parts/api/agent_api.hpp"

#include <boost/asio/awaitable.hpp>

namespace velmora::parts::api {

// POSTs, without a body, to "/agent/authenticated/relays/notify-associated-
// relay-changes-are-completed". Status 200: logs that the cloud was informed
// and succeeds. Another status: logs the coded E10010 line and fails with
// "Could not notify API of completion of relay changes". Not sent: fails with
// the transport error, logging nothing.
boost::asio::awaitable<Result<void>> notify_relay_changes_completed(const AgentApi& api);

}  // namespace velmora::parts::api
