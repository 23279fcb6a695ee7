#pragma once
// A certificate authority made at test time, so that test servers speak real,
// verified TLS. The process trusts exactly one of them (trusted()) through
// SSL_CERT_FILE; any other instance is a CA that nothing trusts.

#include "support/temp_dir.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

struct evp_pkey_st;
struct x509_st;

namespace boost::asio::ssl {
class context;
}

namespace velmora::test {

struct IssuedCert {
    std::string cert_pem;
    std::string key_pem;
};

class TestCa {
public:
    explicit TestCa(std::string_view name = "Velmora Test CA");
    ~TestCa();
    TestCa(const TestCa&) = delete;
    TestCa& operator=(const TestCa&) = delete;

    // The CA this process trusts. Made on first use, which also points
    // SSL_CERT_FILE at its certificate: call it before the process makes its
    // first HTTPS client, whose TLS context reads the variable once (every
    // test peer calls it when it starts).
    static TestCa& trusted();

    const std::string& cert_pem() const { return cert_pem_; }
    // A PEM file with the CA certificate.
    const std::filesystem::path& cert_file() const { return cert_file_; }

    // A server certificate for `host`: an IP address becomes an IP entry of the
    // subject alternative names, anything else a DNS entry.
    IssuedCert issue(std::string_view host) const;

private:
    evp_pkey_st* key_ = nullptr;
    x509_st* cert_ = nullptr;
    std::string cert_pem_;
    TempDir dir_;
    std::filesystem::path cert_file_;
};

// A TLS server context with a certificate for `host` issued by `ca`.
std::shared_ptr<boost::asio::ssl::context> server_tls_context(const TestCa& ca, std::string_view host);

}  // namespace velmora::test
