#pragma once
// What the session manager asks before it opens a shell: whether a capability
// token admits the session, and which identity (if any) it binds to the
// tunnel. Implemented outside the library; the manager holds it as a shared
// handle, possibly across several connections at once.

#include "terminal/bytes.hpp"

#include <optional>

namespace edge_terminal::manager {

class CapVerifier {
public:
    virtual ~CapVerifier() = default;

    // True when `token` admits opening the session `session_id`.
    virtual bool verify(ByteView session_id, ByteView token) = 0;
    // The identity that `token` binds to the tunnel, or none.
    virtual std::optional<Bytes> identity_of(ByteView token) = 0;
};

}  // namespace edge_terminal::manager
