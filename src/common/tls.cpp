#include "common/tls.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <string>

namespace velmora::common::tls {

namespace ssl = boost::asio::ssl;

std::shared_ptr<ssl::context> client_context() {
    static const std::shared_ptr<ssl::context> ctx = [] {
        auto c = std::make_shared<ssl::context>(ssl::context::tls_client);
        c->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                       ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
        c->set_verify_mode(ssl::verify_peer);
        boost::system::error_code ec;
        // Without readable default paths every handshake fails verification,
        // which is the safe outcome; there is nothing else to do here.
        c->set_default_verify_paths(ec);
        return c;
    }();
    return ctx;
}

Result<void> prepare_session(ssl_st* ssl, std::string_view host) {
    const std::string h(host);
    if (h.empty()) return fail("no host to verify");
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    boost::system::error_code ec;
    boost::asio::ip::make_address(h, ec);
    if (!ec) {
        // An address: checked against the certificate's IP entries; no SNI
        // (server names are host names only).
        if (X509_VERIFY_PARAM_set1_ip_asc(param, h.c_str()) != 1) return fail("cannot verify address " + h);
    } else {
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        if (X509_VERIFY_PARAM_set1_host(param, h.c_str(), h.size()) != 1) return fail("cannot verify host " + h);
        if (SSL_set_tlsext_host_name(ssl, h.c_str()) != 1) return fail("cannot set the server name " + h);
    }
    SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
    return {};
}

std::string verify_failure(const ssl_st* ssl) {
    const long r = SSL_get_verify_result(ssl);
    if (r == X509_V_OK) return {};
    return X509_verify_cert_error_string(r);
}

}  // namespace velmora::common::tls
