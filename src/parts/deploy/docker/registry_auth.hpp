#pragma once
// The "X-Registry-Auth" header of an image pull: the registry credentials as
// compact JSON with their keys in ascending byte order, in URL-safe Base64
// with padding.

#include "parts/deploy/docker/error.hpp"
#include "parts/deploy/registry/credentials.hpp"

#include <map>
#include <optional>
#include <string>

namespace velmora::parts::deploy::docker {

// Adds `value` under `key` when it is present; an absent value adds nothing.
void insert_string(std::map<std::string, std::string>& fields, const std::string& key,
                   const std::optional<std::string>& value);

// The header value. "auth" is sent only when "username" or "password" is
// absent. Fails (without quoting any credential) when a value is not UTF-8.
DockerResult<std::string> registry_auth_header(const registry::RegistryCredentials& credentials);

// `text` with every secret of `credentials` (password, "auth", the tokens and
// the header made of them, also as they appear inside JSON text) replaced by
// "<redacted>": a daemon or registry message must not carry them into a log
// line or a build log.
std::string scrub_secrets(std::string text, const registry::RegistryCredentials& credentials);
DockerError scrub_secrets(DockerError error, const registry::RegistryCredentials& credentials);

}  // namespace velmora::parts::deploy::docker
