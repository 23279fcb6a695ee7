#pragma once
// The self-update script: Bash, run by systemd as root outside the agent's
// process. It asks the update service for a newer agent, downloads it,
// verifies its Ed25519 signature against the configured release key, checks
// its version, swaps it in and restarts the service.

#include "common/result.hpp"

#include <string>
#include <string_view>

namespace velmora::parts::cc::program_control {

// Whether `url` is "https://" followed by a host name or IPv4 address and an
// optional ":port", and nothing else (no user, path, query or quote), so that
// it can stand inside single quotes in the script.
bool is_valid_update_service_url(std::string_view url);

// The release key as the script takes it: the Base64 of its DER
// SubjectPublicKeyInfo, from the "update_signing_public_key" setting (64 hex
// digits). An error for an empty setting or anything else: without a usable
// key no update is started, since none could be verified.
Result<std::string> signing_key_for_script(std::string_view hex);

// The script with the update service's base URL and the release key (as
// signing_key_for_script gives it) filled in. Both must have been checked.
std::string build_update_script(std::string_view base_url, std::string_view signing_key);

}  // namespace velmora::parts::cc::program_control
