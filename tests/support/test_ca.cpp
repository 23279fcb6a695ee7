/*
 * Builds X.509 certificates in memory with OpenSSL: a self-signed CA per TestCa, and server
 * certificates signed with that CA's key. make_cert does both, and a null host selects the CA
 * form. Raw OpenSSL objects stay inside this code; callers get PEM text, a file path or a finished
 * TLS context. The CA's key and certificate live as long as the TestCa, while those of an issued
 * certificate are freed once they are in PEM form.
 */
#include "support/test_ca.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <stdexcept>

namespace velmora::test {
namespace {

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

// The caller owns the key and must free it with EVP_PKEY_free.
EVP_PKEY* new_key() {
    EVP_PKEY* k = EVP_EC_gen("P-256");
    check(k != nullptr, "key generation failed");
    return k;
}

void add_ext(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
    check(ext != nullptr, "bad extension");
    // X509_add_ext stores a copy, at the end of the list for -1, so the original is freed here.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A certificate for `key` named `cn`, signed by `issuer` (itself when null).
X509* make_cert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuer_key, const std::string* host) {
    X509* x = X509_new();
    check(x != nullptr, "X509_new failed");
    // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(x, 2);
    BIGNUM* serial = BN_new();
    // A random serial of up to 63 bits is never negative and keeps certificates of one issuer
    // apart.
    BN_rand(serial, 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
    BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(x));
    BN_free(serial);
    // Valid from an hour ago, so that a slightly slow clock still accepts it, until seven days
    // from now.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 7L * 24 * 3600);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                               0);
    // The subject name must be filled in by now, since a self-signed certificate takes it as its
    // issuer name too.
    X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);

    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The context tells the extensions which certificates to read: "hash" is computed from the
    // subject's public key, set above, and "keyid:always" copies the issuer's subject key
    // identifier. That is why the CA carries that identifier as well.
    X509V3_set_ctx(&ctx, issuer ? issuer : x, x, nullptr, nullptr, 0);
    add_ext(x, &ctx, NID_subject_key_identifier, "hash");
    if (host == nullptr) {
        add_ext(x, &ctx, NID_basic_constraints, "critical,CA:TRUE");
        add_ext(x, &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        boost::system::error_code ec;
        boost::asio::ip::make_address(*host, ec);
        add_ext(x, &ctx, NID_basic_constraints, "critical,CA:FALSE");
        add_ext(x, &ctx, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        add_ext(x, &ctx, NID_ext_key_usage, "serverAuth");
        add_ext(x, &ctx, NID_authority_key_identifier, "keyid:always");
        add_ext(x, &ctx, NID_subject_alt_name, (ec ? "DNS:" : "IP:") + *host);
    }
    // Signing comes last because the signature covers all the fields and extensions above.
    // X509_sign returns the signature's size, or 0 on failure.
    check(X509_sign(x, issuer_key ? issuer_key : key, EVP_sha256()) > 0, "signing failed");
    return x;
}

// `write` gets a memory BIO and must return 1 on success. The data pointer belongs to the BIO, so
// the text is copied before BIO_free.
template <class Write>
std::string to_pem(Write write) {
    BIO* bio = BIO_new(BIO_s_mem());
    check(bio != nullptr && write(bio) == 1, "PEM writing failed");
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
}

std::string cert_to_pem(X509* x) {
    return to_pem([x](BIO* b) { return PEM_write_bio_X509(b, x); });
}

}  // namespace

TestCa::TestCa(std::string_view name) : key_(new_key()) {
    cert_ = make_cert(key_, std::string(name), nullptr, nullptr, nullptr);
    cert_pem_ = cert_to_pem(cert_);
    cert_file_ = dir_.write("ca.pem", cert_pem_);
}

TestCa::~TestCa() {
    X509_free(cert_);
    EVP_PKEY_free(key_);
}

// Both statics are initialised once, even when threads race here, and `ca` comes first because the
// export needs its file. Being static, it keeps that file in place until the process exits.
TestCa& TestCa::trusted() {
    static TestCa ca("Velmora Trusted Test CA");
    static const bool exported = [] {
        ::setenv("SSL_CERT_FILE", ca.cert_file().c_str(), 1);
        return true;
    }();
    (void)exported;
    return ca;
}

// Makes a new key pair on each call, even for the same host. The null cipher leaves the private
// key's PEM unencrypted, so it loads without a password.
IssuedCert TestCa::issue(std::string_view host) const {
    EVP_PKEY* key = new_key();
    const std::string h(host);
    X509* cert = make_cert(key, h, cert_, key_, &h);
    IssuedCert out{cert_to_pem(cert), to_pem([key](BIO* b) {
                       return PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
                   })};
    X509_free(cert);
    EVP_PKEY_free(key);
    return out;
}

std::shared_ptr<boost::asio::ssl::context> server_tls_context(const TestCa& ca, std::string_view host) {
    namespace ssl = boost::asio::ssl;
    // The chain holds just the server certificate; a client needs the CA's own from cert_pem() or
    // cert_file() to verify it.
    const IssuedCert issued = ca.issue(host);
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
    ctx->use_certificate_chain(boost::asio::buffer(issued.cert_pem));
    ctx->use_private_key(boost::asio::buffer(issued.key_pem), ssl::context::pem);
    return ctx;
}

}  // namespace velmora::test
