#pragma once
// The deployment manifest: the data of a "deploy:advise" command. Every record
// is read from an already parsed JSON value, either an object with camelCase
// keys (unknown keys ignored) or an array holding the fields by position.
// The records are plain owned values and are never written back to JSON.

#include "common/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <iosfwd>
#include <map>
#include <optional>
#include <string>

namespace velmora::parts::manifest {

// Registry of the legacy path (the maker's registry).
struct DeploymentManifestRegistry {
    std::string host;
    std::string username;
    std::string password;  // secret

    static Result<DeploymentManifestRegistry> deserialize(const nlohmann::json& value);
    bool operator==(const DeploymentManifestRegistry&) const = default;
};

struct DeploymentManifestProgram {
    std::string id;
    std::string name;
    std::optional<std::string> bundle_url;
    std::string image_name;
    // The container's environment; an absent key reads as an empty map.
    std::map<std::string, std::string> environment_variables;

    static Result<DeploymentManifestProgram> deserialize(const nlohmann::json& value);
    bool operator==(const DeploymentManifestProgram&) const = default;
};

struct DeploymentManifestAccessibility {
    bool is_visible_on_device_app_screen = false;
    std::optional<std::string> device_screen_app_url;
    std::optional<std::string> app_icon;

    static Result<DeploymentManifestAccessibility> deserialize(const nlohmann::json& value);
    bool operator==(const DeploymentManifestAccessibility&) const = default;
};

// Every field is optional: which ones a provider needs is checked when the
// registry credentials are made, not here.
struct ExternalContainerImageCredentials {
    std::optional<std::string> username;
    std::optional<std::string> access_token;  // secret
    std::optional<std::string> aws_account_id;
    std::optional<std::string> region;
    std::optional<std::string> aws_access_key_id;
    std::optional<std::string> aws_secret_access_key;  // secret
    std::optional<std::string> client_id;
    std::optional<std::string> client_secret;  // secret

    static Result<ExternalContainerImageCredentials> deserialize(const nlohmann::json& value);
    bool operator==(const ExternalContainerImageCredentials&) const = default;
};

// Image source of the external-image path.
struct ExternalContainerImageSource {
    std::string provider;
    std::string registry_host;
    std::string repository_path;
    std::string image_tag;
    std::string image_reference;
    std::optional<ExternalContainerImageCredentials> credentials;  // none: anonymous pull

    static Result<ExternalContainerImageSource> deserialize(const nlohmann::json& value);
    bool operator==(const ExternalContainerImageSource&) const = default;
};

inline constexpr const char* kExternalContainerImage = "external-container-image";

struct DeploymentManifest {
    std::optional<std::string> deployment_type;
    std::string device_name;
    std::string build_id;
    std::optional<DeploymentManifestRegistry> registry;
    DeploymentManifestProgram program;
    std::optional<ExternalContainerImageSource> image_source;
    DeploymentManifestAccessibility accessibility;

    // Reads the "data" value of a "deploy:advise" command. Any failure fails
    // the whole manifest; its text is for diagnostics only.
    static Result<DeploymentManifest> deserialize(nlohmann::json value);
    bool operator==(const DeploymentManifest&) const = default;
};

// Debug forms. Secret fields ("password", "accessToken", "awsSecretAccessKey",
// "clientSecret") print as <redacted>, and environment variables by name
// only, since their values often carry keys of their own.
std::ostream& operator<<(std::ostream& os, const DeploymentManifestRegistry& r);
std::ostream& operator<<(std::ostream& os, const DeploymentManifestProgram& r);
std::ostream& operator<<(std::ostream& os, const DeploymentManifestAccessibility& r);
std::ostream& operator<<(std::ostream& os, const ExternalContainerImageCredentials& r);
std::ostream& operator<<(std::ostream& os, const ExternalContainerImageSource& r);
std::ostream& operator<<(std::ostream& os, const DeploymentManifest& r);

}  // namespace velmora::parts::manifest
