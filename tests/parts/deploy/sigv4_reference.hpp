#pragma once
// Signs a request with the independent Perl signer (sigv4_reference.pl).

#include "common/process.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace velmora::test {

// The Authorization header that the reference signer computes, or an empty
// text (with a test failure) when it could not run.
inline std::string reference_authorization(const std::string& access_key, const std::string& secret_key,
                                           const std::string& region, const std::string& service,
                                           const std::string& method, const std::string& host,
                                           const std::vector<std::pair<std::string, std::string>>& headers,
                                           const std::string& body) {
    std::vector<std::string> argv{
        "perl", DEPLOY_TEST_DIR "/sigv4_reference.pl", access_key, secret_key, region, service, method, host};
    for (const auto& [name, value] : headers) argv.push_back(name + ":" + value);
    common::ProcessOptions opts;
    opts.input = body;
    auto out = common::run_process(argv, opts);
    if (!out || !out->success()) {
        ADD_FAILURE() << "reference signer: " << (out ? out->err : out.error().message);
        return {};
    }
    return out->out;
}

}  // namespace velmora::test
