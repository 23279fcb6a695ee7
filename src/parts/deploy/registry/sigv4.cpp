/*
 * Computes the AWS Signature Version 4 Authorization header for a request. The request is first
 * brought into one canonical text, whose hash goes into the string to sign together with the date
 * and scope; a key derived step by step from the secret then signs that string. The header block
 * and the list of signed names both come from canonical_headers, so they agree in names and order.
 * The caller must supply the host and x-amz-date headers beforehand and send the same values that
 * were signed. Failing OpenSSL calls throw, while an unusable date or a missing host gives an
 * empty text.
 */
#include "parts/deploy/registry/sigv4.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <ctime>
#include <map>
#include <stdexcept>

namespace velmora::parts::deploy::registry::sigv4 {
namespace {

using Digest = std::array<unsigned char, 32>;

// Lower-case digits are required, since these texts are hashed or compared as text: the byte 0xAF
// becomes "af".
std::string to_hex(const unsigned char* p, std::size_t n) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(kDigits[p[i] >> 4]);
        out.push_back(kDigits[p[i] & 0x0f]);
    }
    return out;
}

Digest hmac(const unsigned char* key, std::size_t key_len, std::string_view data) {
    Digest out{};
    unsigned int len = 0;
    // HMAC-SHA256 cannot fail with valid lengths; a failure is a broken build of OpenSSL.
    if (HMAC(EVP_sha256(), key, static_cast<int>(key_len), reinterpret_cast<const unsigned char*>(data.data()),
             data.size(), out.data(), &len) == nullptr ||
        len != out.size())
        throw std::runtime_error("HMAC-SHA256 failed");
    return out;
}

Digest hmac(const Digest& key, std::string_view data) { return hmac(key.data(), key.size(), data); }

std::string lower(std::string_view s) {
    std::string out(s);
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char may hold.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Leading and trailing white space removed, runs of spaces folded into one.
std::string canonical_value(std::string_view v) {
    std::string out;
    bool pending_space = false;
    for (char c : v) {
        if (is_space(c)) {
            // A space is only noted here and written once another character follows. Leading space
            // is not noted as `out` is still empty, and trailing space is never written: "  a   b
            // " becomes "a b".
            pending_space = !out.empty();
            continue;
        }
        if (pending_space) out.push_back(' ');
        pending_space = false;
        out.push_back(c);
    }
    return out;
}

// Lower-cased names in byte order, the values of a repeated name joined by ",".
std::map<std::string, std::string> canonical_headers(const Request& request) {
    std::map<std::string, std::string> headers;
    for (const auto& [name, value] : request.headers) {
        // emplace leaves an existing entry alone, so a repeated name takes the branch below: "X-A:
        // 1" followed by "x-a: 2" ends as "x-a" with "1,2".
        auto [it, inserted] = headers.emplace(lower(canonical_value(name)), canonical_value(value));
        if (!inserted) it->second += "," + canonical_value(value);
    }
    return headers;
}

// Checks the shape only, so "99999999T999999Z" passes. The size test comes first because it keeps
// the indexing in range.
bool valid_amz_date(std::string_view d) {
    if (d.size() != 16 || d[8] != 'T' || d[15] != 'Z') return false;
    for (std::size_t i = 0; i < 15; ++i)
        if (i != 8 && (d[i] < '0' || d[i] > '9')) return false;
    return true;
}

}  // namespace

std::string amz_date(std::chrono::system_clock::time_point t) {
    // Calendar arithmetic on the UTC time line: the process's time zone plays
    // no part (fmt's time-point formatting uses local time).
    using namespace std::chrono;
    // floor rounds towards the past, so the rest of the day is not negative even before 1970;
    // fractions of a second are dropped.
    const auto day = floor<days>(t);
    const year_month_day date{day};
    const hh_mm_ss time{floor<seconds>(t - day)};
    return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
                       time.minutes().count(), time.seconds().count());
}

// Works byte by byte with upper-case hex, as the signature demands. "a b/c" becomes "a%20b/c" with
// `keep_slash` (for paths) and "a%20b%2Fc" without it (for query parts).
std::string uri_encode(std::string_view s, bool keep_slash) {
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || (keep_slash && c == '/')) {
            out.push_back(static_cast<char>(c));
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

std::string sha256_hex(std::string_view data) {
    Digest d{};
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), d.data(), &len, EVP_sha256(), nullptr) != 1 || len != d.size())
        throw std::runtime_error("SHA-256 failed");
    return to_hex(d.data(), d.size());
}

std::string signed_headers(const Request& request) {
    std::string out;
    for (const auto& [name, value] : canonical_headers(request)) {
        if (!out.empty()) out.push_back(';');
        out += name;
    }
    return out;
}

std::string canonical_request(const Request& request) {
    std::vector<std::pair<std::string, std::string>> query;
    for (const auto& [k, v] : request.query) query.emplace_back(uri_encode(k, false), uri_encode(v, false));
    // Sorted after encoding because the order is defined on the encoded text: "a:" becomes "a%3A"
    // and goes before "a-", although the raw strings sort the other way. Equal names are ordered
    // by value.
    std::sort(query.begin(), query.end());
    std::string query_text;
    for (const auto& [k, v] : query) {
        if (!query_text.empty()) query_text.push_back('&');
        query_text += k + "=" + v;
    }
    std::string headers_text;
    for (const auto& [name, value] : canonical_headers(request)) headers_text += name + ":" + value + "\n";

    // `headers_text` already ends in a newline, so the one in the format yields the required blank
    // line before the signed names.
    return fmt::format("{}\n{}\n{}\n{}\n{}\n{}", request.method,
                       request.path.empty() ? std::string("/") : uri_encode(request.path, true), query_text,
                       headers_text, signed_headers(request), sha256_hex(request.body));
}

std::string string_to_sign(std::string_view date, std::string_view scope, std::string_view canonical) {
    return fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", date, scope, sha256_hex(canonical));
}

std::string authorization(const Request& request, const Credentials& credentials, std::string_view region,
                          std::string_view service) {
    const auto headers = canonical_headers(request);
    const auto date_it = headers.find("x-amz-date");
    // The names were put in lower case, so the caller's spelling of them does not matter. Callers
    // have to allow for the empty result.
    if (date_it == headers.end() || !valid_amz_date(date_it->second) || !headers.contains("host")) return {};
    const std::string& date_time = date_it->second;
    // Taken from the header and not from the clock, so the scope cannot fall on another day than
    // the signed date: "20240102T030405Z" gives "20240102".
    const std::string day = date_time.substr(0, 8);
    const std::string scope = fmt::format("{}/{}/{}/aws4_request", day, region, service);

    std::string secret = "AWS4" + credentials.secret_access_key;
    Digest key = hmac(reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), day);
    OPENSSL_cleanse(secret.data(), secret.size());
    // Each digest is the key for the next step, after the day above; the order is fixed by the
    // protocol and must match the scope's.
    for (std::string_view part : {region, service, std::string_view("aws4_request")}) key = hmac(key, part);
    const Digest signature = hmac(key, string_to_sign(date_time, scope, canonical_request(request)));
    // Wiped only after the signature is computed; OPENSSL_cleanse is used because a plain memset
    // before the end of a lifetime may be optimized away.
    OPENSSL_cleanse(key.data(), key.size());

    return fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}", credentials.access_key_id,
                       scope, signed_headers(request), to_hex(signature.data(), signature.size()));
}

}  // namespace velmora::parts::deploy::registry::sigv4
