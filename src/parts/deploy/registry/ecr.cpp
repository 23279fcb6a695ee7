/*
 * Exchanges a static AWS access key for a registry login with one signed POST. The required fields
 * and the form of the region are checked before any network use; then the endpoint is the
 * configured override, else the one derived from the region. The request is signed through sigv4
 * and sent, a 2xx answer is searched for its token, and any other status is worded from the error
 * body. The token is then decoded into the user name and password that fill the login. Failures
 * travel up as Result errors, and standard exceptions from the call are converted to the same
 * form.
 */
#include "parts/deploy/registry/ecr.hpp"

#include "common/base64.hpp"
#include "common/http_client.hpp"
#include "common/json.hpp"
#include "common/utf8.hpp"
#include "parts/deploy/registry/sigv4.hpp"

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <exception>

namespace velmora::parts::deploy::registry::ecr {
namespace {

namespace http = common::http;
using common::json::Json;

// In the JSON 1.1 protocol the X-Amz-Target header selects the operation, which is why the request
// path can stay "/".
constexpr std::string_view kOperation = "AmazonEC2ContainerRegistry_V20150921.GetAuthorizationToken";
constexpr std::string_view kContentType = "application/x-amz-json-1.1";

Unexpected<Error> call_failed(std::string_view why) {
    return fail(fmt::format("Could not authenticate with Amazon ECR: {}", why));
}

// The error type of an AWS JSON answer ("__type", else the "X-Amzn-ErrorType"
// header) without its namespace prefix and its suffix, and its message.
// Nothing else of the answer is repeated: the text goes to the build log.
std::string service_error_text(const http::Response& response) {
    std::string type;
    std::string message;
    // A body that does not parse, or is no object, is not reported as such: both texts stay empty
    // and the header or the HTTP status fills the gap.
    if (auto body = common::json::parse_strict(response.body); body && body->is_object()) {
        if (auto t = body->find("__type"); t != body->end() && t->is_string()) type = t->get<std::string>();
        // The first spelling that holds a string wins; a "message" of another type is passed over
        // and "Message" is tried.
        for (const char* key : {"message", "Message"}) {
            if (auto m = body->find(key); m != body->end() && m->is_string()) {
                message = m->get<std::string>();
                break;
            }
        }
    }
    if (type.empty()) {
        if (auto h = http::find_header(response.headers, "X-Amzn-ErrorType")) type = std::string(*h);
    }
    // The suffix has to go first because it may hold a "#" itself: "ns#ServerException:info#1"
    // becomes "ns#ServerException" and then "ServerException", whereas cutting at the last "#"
    // first would leave "1".
    if (auto colon = type.find(':'); colon != std::string::npos) type.resize(colon);
    if (auto hash = type.rfind('#'); hash != std::string::npos) type.erase(0, hash + 1);
    // Also reached when the cuts above leave nothing, as with "ns#".
    if (type.empty()) type = fmt::format("unexpected HTTP status {}", response.status);
    return message.empty() ? type : fmt::format("{}: {}", type, message);
}

// The "authorizationToken" of the first authorization data entry.
Result<std::string> read_token(const http::Response& response) {
    auto body = common::json::parse_strict(response.body);
    if (!body) return call_failed("invalid response: " + body.error().message);
    if (!body->is_object()) return call_failed("invalid response: expected a JSON object");
    const auto data = body->find("authorizationData");
    // A missing, null or empty list gets its own message, apart from a malformed answer. The empty
    // case must be caught before front() below, which needs at least one element.
    if (data == body->end() || data->is_null() || (data->is_array() && data->empty()))
        return fail("Amazon ECR did not return authorization data.");
    if (!data->is_array()) return call_failed("invalid response: authorizationData is not a list");
    const Json& first = data->front();
    if (!first.is_object()) return call_failed("invalid response: authorizationData holds a non-object");
    const auto token = first.find("authorizationToken");
    if (token == first.end() || token->is_null()) return fail("Amazon ECR authorization data did not include a token.");
    if (!token->is_string()) return call_failed("invalid response: authorizationToken is not a string");
    return token->get<std::string>();
}

// Signs and sends the request, then reduces the answer to a token or an error text. The reference
// parameters must outlive every suspension; they do because the caller awaits the call at once and
// keeps the arguments in its own coroutine frame.
boost::asio::awaitable<Result<std::string>> get_authorization_token(const std::string& endpoint,
                                                                    const std::string& region,
                                                                    const std::string& account_id,
                                                                    const sigv4::Credentials& keys,
                                                                    std::chrono::steady_clock::duration timeout) {
    const auto url = boost::urls::parse_uri(endpoint);
    if (!url || !url->has_authority() || url->encoded_host().empty()) co_return call_failed("invalid endpoint URL");
    // The Host header is signed, so it is given here exactly as it is sent.
    const bool tls = url->scheme_id() == boost::urls::scheme::https;
    std::string host(url->encoded_host());
    if (url->has_port() && !url->port().empty() && url->port_number() != (tls ? 443 : 80))
        host += ":" + std::string(url->port());

    Json body_json;
    body_json["registryIds"] = Json::array({account_id});
    sigv4::Request signed_request;
    signed_request.method = "POST";
    signed_request.headers = {{"Host", host},
                              {"Content-Type", std::string(kContentType)},
                              {"X-Amz-Target", std::string(kOperation)},
                              {"X-Amz-Date", sigv4::amz_date(std::chrono::system_clock::now())}};
    // Serialized once, and the same text is both hashed for the signature and sent; serializing
    // again for the send could produce bytes that the signature does not cover.
    signed_request.body = common::json::to_text(body_json);

    http::Request request;
    request.method = "POST";
    // Only scheme, host and port of the endpoint are used. A path or query in it is dropped, in
    // keeping with the root path and empty query that are signed.
    request.url =
        fmt::format("{}://{}/", std::string_view(url->scheme()), std::string_view(url->encoded_host_and_port()));
    // The signed headers are copied as they are, and Authorization is added last because it is
    // computed from them and is not itself signed.
    for (const auto& [name, value] : signed_request.headers) request.headers.push_back({name, value});
    request.headers.push_back({"Authorization", sigv4::authorization(signed_request, keys, region, "ecr")});
    request.body = signed_request.body;

    http::Options options;
    options.timeout = timeout;
    auto response = co_await http::Client().send(std::move(request), options);
    if (!response) co_return call_failed(response.error().message);
    // Checked before the status, so a body that could not be read is reported as that even when
    // the status is an error too.
    if (response->body_error) co_return call_failed(*response->body_error);
    if (response->status < 200 || response->status > 299) co_return call_failed(service_error_text(*response));
    co_return read_token(*response);
}

}  // namespace

std::string endpoint_for_region(std::string_view region) {
    const std::string_view suffix = region.starts_with("cn-") ? "amazonaws.com.cn" : "amazonaws.com";
    return fmt::format("https://api.ecr.{}.{}", region, suffix);
}

// Checks the characters only, not whether such a region exists: "us-east-1" passes, "US-EAST-1"
// fails since case is not folded, and a ".", "/" or ":" that would alter the endpoint's host or
// path fails.
bool is_valid_region(std::string_view region) {
    if (region.empty()) return false;
    for (char c : region)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    return true;
}

Result<std::pair<std::string, std::string>> decode_authorization_token(std::string_view token) {
    auto decoded = common::base64::decode_to_string(token, common::base64::kStandard);
    if (!decoded) return fail("Amazon ECR returned an invalid authorization token.");
    if (!common::is_valid_utf8(*decoded)) return fail("Amazon ECR authorization token was not valid UTF-8.");
    // Splits at the first colon, so a password may contain more of them: "AWS:ab:cd" gives "AWS"
    // and "ab:cd".
    const auto colon = decoded->find(':');
    if (colon == std::string::npos) return fail("Amazon ECR authorization token was not in username:password format.");
    std::string username = decoded->substr(0, colon);
    std::string password = decoded->substr(colon + 1);
    if (username.empty() || password.empty())
        return fail("Amazon ECR authorization token included an empty username or password.");
    return std::pair{std::move(username), std::move(password)};
}

// The parameters are taken by value so that they live in the coroutine frame; `c` below refers
// into `source` and would dangle after a suspension if the caller's object were gone.
boost::asio::awaitable<CredentialsResult> credentials(manifest::ExternalContainerImageSource source, Options options) {
    if (!source.credentials) co_return fail("imageSource.credentials is required for Amazon ECR.");
    const auto& c = *source.credentials;
    auto account_id = require_string(c.aws_account_id, "imageSource.credentials.awsAccountId");
    if (!account_id) co_return unexpected(std::move(account_id).error());
    auto region = require_string(c.region, "imageSource.credentials.region");
    if (!region) co_return unexpected(std::move(region).error());
    auto key_id = require_string(c.aws_access_key_id, "imageSource.credentials.awsAccessKeyId");
    if (!key_id) co_return unexpected(std::move(key_id).error());
    auto secret = require_string(c.aws_secret_access_key, "imageSource.credentials.awsSecretAccessKey");
    if (!secret) co_return unexpected(std::move(secret).error());
    // The region names the host that receives the signed request.
    if (!is_valid_region(*region))
        co_return fail("imageSource.credentials.region is not a valid AWS region (only a-z, 0-9 and \"-\").");

    // An override changes only where the request goes; the region is still checked above and still
    // enters the signature.
    const std::string endpoint = options.endpoint_url.value_or(endpoint_for_region(*region));
    const sigv4::Credentials keys{std::move(*key_id), std::move(*secret)};
    // A placeholder to declare the variable outside the try block: either the call or the handler
    // overwrites it before it is read.
    Result<std::string> token = fail("not called");
    try {
        token = co_await get_authorization_token(endpoint, *region, *account_id, keys, options.timeout);
    } catch (const std::exception& e) {
        token = call_failed(e.what());
    }
    if (!token) co_return unexpected(std::move(token).error());
    auto login = decode_authorization_token(*token);
    if (!login) co_return unexpected(std::move(login).error());

    RegistryCredentials out;
    // Built before the moves below, which take both strings out of `login`.
    out.auth = docker_auth_value(login->first, login->second);
    out.username = std::move(login->first);
    out.password = std::move(login->second);
    out.serveraddress = source.registry_host;
    co_return std::optional<RegistryCredentials>(std::move(out));
}

}  // namespace velmora::parts::deploy::registry::ecr
