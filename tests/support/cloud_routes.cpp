/*
 * Serves POST /agent/authenticate from a mode and a grant body that a test can change while the
 * server runs. The handler reads the mode at each request, and the grant when it accepts, so a
 * change counts from the next request on.
 */
#include "support/cloud_routes.hpp"

namespace velmora::test {

std::string AuthenticateRoute::full_grant() {
    return R"({"commandAndControlChannel":{"channel":"cc-channel","token":"cc-token"},)"
           R"("solvaneTunnel":{"consumerToken":"sv-consumer","producerToken":"sv-producer"},)"
           R"("terminalTunnel":{"requestsChannel":"term-req","requestsToken":"term-req-token",)"
           R"("responsesChannel":"term-resp","responsesToken":"term-resp-token"}})";
}

AuthenticateRoute::AuthenticateRoute(FakeCloud& cloud) {
    // The handler holds its own share of the state, so the installed route still works after this
    // object is gone.
    cloud.route("POST", "/agent/authenticate", [state = state_](const RecordedRequest&) {
        switch (state->mode.load()) {
            case Mode::Accept: {
                std::lock_guard lk(state->mu);
                return Reply::json(200, state->grant);
            }
            case Mode::Refuse:
                return Reply::json(401, R"({"message":"Invalid agent credentials"})");
            case Mode::Fail:
                return Reply::json(503, "");
            case Mode::Stall:
                return Reply{.stall = Reply::Stall::BeforeHead};
        }
        return Reply{};
    });
}

void AuthenticateRoute::set_grant(std::string body) {
    std::lock_guard lk(state_->mu);
    state_->grant = std::move(body);
}

}  // namespace velmora::test
