#pragma once
// AWS Signature Version 4 (HMAC-SHA256) for header-signed requests, on
// OpenSSL. Every header given to the signer is signed; the caller sends
// exactly those headers (plus the framing ones its client adds).

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::parts::deploy::registry::sigv4 {

struct Credentials {
    std::string access_key_id;
    std::string secret_access_key;
};

struct Request {
    std::string method;
    // The path as text, before percent-encoding; "/" when empty.
    std::string path = "/";
    // Decoded names and values, in any order.
    std::vector<std::pair<std::string, std::string>> query;
    // Must hold "host" and "x-amz-date" (any letter case).
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// "YYYYMMDDTHHMMSSZ" in UTC, the form of the "X-Amz-Date" header.
std::string amz_date(std::chrono::system_clock::time_point t);

// RFC 3986 encoding that keeps only letters, digits and "-._~" ("/" too when
// `keep_slash`), with upper-case hexadecimal digits.
std::string uri_encode(std::string_view s, bool keep_slash);

// Lower-case hexadecimal SHA-256 of `data`.
std::string sha256_hex(std::string_view data);

// The steps of the algorithm, exposed for tests.
std::string canonical_request(const Request& request);
std::string signed_headers(const Request& request);
std::string string_to_sign(std::string_view amz_date, std::string_view scope, std::string_view canonical);

// The "Authorization" header value for `request`, whose "x-amz-date" header
// gives the signing time. Empty when that header is missing or malformed.
std::string authorization(const Request& request, const Credentials& credentials, std::string_view region,
                          std::string_view service);

}  // namespace velmora::parts::deploy::registry::sigv4
