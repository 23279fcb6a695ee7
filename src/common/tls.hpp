#pragma once
// TLS for the agent's client connections: one shared client context that
// trusts the system's default verify paths (OpenSSL honours SSL_CERT_FILE and
// SSL_CERT_DIR there), and the per-connection settings that bind a session to
// the host it was meant for. Verification cannot be switched off.

#include "common/result.hpp"

#include <memory>
#include <string_view>

struct ssl_st;

namespace boost::asio::ssl {
class context;
}

namespace velmora::common::tls {

// The process-wide client context, made on first use: peer verification on,
// the default verify paths loaded, TLS 1.2 at least.
std::shared_ptr<boost::asio::ssl::context> client_context();

// Prepares one client session for `host` (a DNS name or an IP address, without
// brackets): SNI for a name, and the certificate check against that name or
// address during the handshake.
Result<void> prepare_session(ssl_st* ssl, std::string_view host);

// Why a handshake on `ssl` failed certificate verification, when it did
// ("Hostname mismatch", "unable to get local issuer certificate"); else empty.
std::string verify_failure(const ssl_st* ssl);

}  // namespace velmora::common::tls
