#pragma once
// Ready-made cloud routes for tests: "/agent/authenticate", switchable at any
// time between accepting, refusing, failing and stalling.

#include "support/fake_cloud.hpp"

#include <atomic>
#include <mutex>
#include <memory>
#include <string>

namespace velmora::test {

class AuthenticateRoute {
public:
    enum class Mode { Accept, Refuse, Fail, Stall };

    // Installs the route on `cloud`, accepting.
    explicit AuthenticateRoute(FakeCloud& cloud);

    void set(Mode m) { state_->mode = m; }
    // The grant body of an accepting answer.
    void set_grant(std::string body);

    // A grant with every key: command channel "cc-channel" with token
    // "cc-token", Solvane tokens and a terminal grant.
    static std::string full_grant();

private:
    struct State {
        std::atomic<Mode> mode{Mode::Accept};
        std::mutex mu;
        std::string grant = full_grant();
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace velmora::test
