/*
 * Describes each manifest record by a table of its fields and drives both reading and debug
 * printing from those tables. The deserialize methods hand their JSON to read_record, and the
 * stream operators go through print_record, which walks the same table and picks a print_value
 * overload by the field's type. Records nest, so print_record and print_value call each other. A
 * field missing from its table doesn't appear in the debug form, and a secret not marked there is
 * printed in full.
 */
#include "parts/manifest.hpp"

#include "common/json_record.hpp"

#include <nlohmann/json.hpp>

#include <ostream>
#include <string_view>
#include <type_traits>

// The tables of the records: fields in position order (the order of the array
// form), secrets marked for the debug forms.
namespace velmora::common::json {

using parts::manifest::DeploymentManifest;
using parts::manifest::DeploymentManifestAccessibility;
using parts::manifest::DeploymentManifestProgram;
using parts::manifest::DeploymentManifestRegistry;
using parts::manifest::ExternalContainerImageCredentials;
using parts::manifest::ExternalContainerImageSource;

// The specializations stand ahead of the code that reads or prints records because C++ requires
// each to be declared before a use that would instantiate it.
template <>
struct RecordLayout<DeploymentManifestRegistry> {
    using R = DeploymentManifestRegistry;
    static constexpr std::string_view name = "DeploymentManifestRegistry";
    static constexpr bool positional = true;
    // In the array form ["h", "u", "p"] gives the host "h", the username "u" and the password "p",
    // so moving an entry changes the meaning of such input. The password names its members
    // explicitly because the third position of a Field is its Presence, as the environment entry
    // of the next table shows.
    static constexpr auto fields =
        std::make_tuple(Field<R, std::string>{"host", &R::host}, Field<R, std::string>{"username", &R::username},
                        Field<R, std::string>{.key = "password", .member = &R::password, .secret = true});
};

template <>
struct RecordLayout<DeploymentManifestProgram> {
    using R = DeploymentManifestProgram;
    using Environment = std::map<std::string, std::string>;
    static constexpr std::string_view name = "DeploymentManifestProgram";
    static constexpr bool positional = true;
    // The JSON keys are camelCase and differ from the member names, as in bundleUrl and
    // bundle_url. Defaulted lets the environment be absent without making it an optional, so users
    // of the map have no missing case to handle. The bundle URL is optional because only the
    // legacy deployment needs it.
    static constexpr auto fields =
        std::make_tuple(Field<R, std::string>{"id", &R::id}, Field<R, std::string>{"name", &R::name},
                        Field<R, std::optional<std::string>>{"bundleUrl", &R::bundle_url},
                        Field<R, std::string>{"imageName", &R::image_name},
                        Field<R, Environment>{"environmentVariables", &R::environment_variables, Presence::Defaulted});
};

template <>
struct RecordLayout<DeploymentManifestAccessibility> {
    using R = DeploymentManifestAccessibility;
    static constexpr std::string_view name = "DeploymentManifestAccessibility";
    static constexpr bool positional = true;
    // The two texts are optionals and print as null when they are not set, while the flag prints
    // as true or false.
    static constexpr auto fields =
        std::make_tuple(Field<R, bool>{"isVisibleOnDeviceAppScreen", &R::is_visible_on_device_app_screen},
                        Field<R, std::optional<std::string>>{"deviceScreenAppUrl", &R::device_screen_app_url},
                        Field<R, std::optional<std::string>>{"appIcon", &R::app_icon});
};

template <>
struct RecordLayout<ExternalContainerImageCredentials> {
    using R = ExternalContainerImageCredentials;
    using S = std::optional<std::string>;
    static constexpr std::string_view name = "ExternalContainerImageCredentials";
    static constexpr bool positional = true;
    // Three fields are secret: accessToken, awsSecretAccessKey and clientSecret. The identifiers
    // beside them, such as awsAccessKeyId and clientId, show in the debug form. A new secret needs
    // its own mark here, since nothing infers it from the key or the type.
    static constexpr auto fields =
        std::make_tuple(Field<R, S>{"username", &R::username},
                        Field<R, S>{.key = "accessToken", .member = &R::access_token, .secret = true},
                        Field<R, S>{"awsAccountId", &R::aws_account_id}, Field<R, S>{"region", &R::region},
                        Field<R, S>{"awsAccessKeyId", &R::aws_access_key_id},
                        Field<R, S>{.key = "awsSecretAccessKey", .member = &R::aws_secret_access_key, .secret = true},
                        Field<R, S>{"clientId", &R::client_id},
                        Field<R, S>{.key = "clientSecret", .member = &R::client_secret, .secret = true});
};

template <>
struct RecordLayout<ExternalContainerImageSource> {
    using R = ExternalContainerImageSource;
    static constexpr std::string_view name = "ExternalContainerImageSource";
    static constexpr bool positional = true;
    // The credentials are a record inside an optional. When they are printed their own table
    // applies, so their secrets stay hidden inside the source's output, and absent credentials
    // print as null.
    static constexpr auto fields = std::make_tuple(
        Field<R, std::string>{"provider", &R::provider}, Field<R, std::string>{"registryHost", &R::registry_host},
        Field<R, std::string>{"repositoryPath", &R::repository_path}, Field<R, std::string>{"imageTag", &R::image_tag},
        Field<R, std::string>{"imageReference", &R::image_reference},
        Field<R, std::optional<ExternalContainerImageCredentials>>{"credentials", &R::credentials});
};

template <>
struct RecordLayout<DeploymentManifest> {
    using R = DeploymentManifest;
    static constexpr std::string_view name = "DeploymentManifest";
    static constexpr bool positional = true;
    // registry and imageSource are both optional because each serves one deployment path. Which
    // one must be there depends on deploymentType and is checked by the deployment service, not by
    // this table.
    static constexpr auto fields = std::make_tuple(
        Field<R, std::optional<std::string>>{"deploymentType", &R::deployment_type},
        Field<R, std::string>{"deviceName", &R::device_name}, Field<R, std::string>{"buildId", &R::build_id},
        Field<R, std::optional<DeploymentManifestRegistry>>{"registry", &R::registry},
        Field<R, DeploymentManifestProgram>{"program", &R::program},
        Field<R, std::optional<ExternalContainerImageSource>>{"imageSource", &R::image_source},
        Field<R, DeploymentManifestAccessibility>{"accessibility", &R::accessibility});
};

}  // namespace velmora::common::json

namespace velmora::parts::manifest {
namespace {

using common::json::for_each_field;
using common::json::kIsOptional;
using common::json::read_record;
using common::json::RecordLayout;
using nlohmann::json;

using Environment = std::map<std::string, std::string>;

// ---- debug forms ------------------------------------------------------------

// Quoted as JSON; bytes that are not UTF-8 show as U+FFFD instead of throwing.
std::string quoted(const std::string& v) { return json(v).dump(-1, ' ', false, json::error_handler_t::replace); }

// Quoting escapes quotation marks and control characters, so a value can't break out of its place
// in the output or start a new line.
void print_value(std::ostream& os, const std::string& v) { os << quoted(v); }
void print_value(std::ostream& os, bool v) { os << (v ? "true" : "false"); }
// Values are left out and the names come in the map's sorted order: B=2 and A=1 print as ["A",
// "B"], and an empty map prints as [].
void print_value(std::ostream& os, const Environment& env) {
    os << '[';
    const char* sep = "";
    for (const auto& [name, value] : env) {
        os << sep << quoted(name);
        sep = ", ";
    }
    os << ']';
}

// Declared ahead of its definition because the record overload of print_value below calls it,
// while its own body calls print_value.
template <class R>
std::ostream& print_record(std::ostream& os, const R& r);

// The constraint limits this overload to types that count as records, so strings, flags and maps
// keep their own overloads.
template <class R>
requires common::json::Record<R>
void print_value(std::ostream& os, const R& v) { print_record(os, v); }

// Must stay below the string and bool overloads: for those types a call inside a template finds
// only functions of this namespace declared before it.
template <class T>
void print_value(std::ostream& os, const std::optional<T>& v) {
    if (v) print_value(os, *v);
    else os << "null";
}

// A registry with host "h" and username "u" prints as DeploymentManifestRegistry { host: "h",
// username: "u", password: <redacted> }. The separator starts empty and becomes a comma after the
// first field, so none leads or trails.
template <class R>
std::ostream& print_record(std::ostream& os, const R& r) {
    os << RecordLayout<R>::name << " { ";
    const char* sep = "";
    for_each_field(RecordLayout<R>::fields, [&](const auto& f, std::size_t) {
        os << sep << f.key << ": ";
        sep = ", ";
        const auto& v = r.*(f.member);
        // secret is tested at run time, so both branches are compiled for every field. A new field
        // type needs a print_value overload even if all its fields are secret.
        if (!f.secret) {
            print_value(os, v);
            return;
        }
        using V = std::decay_t<decltype(v)>;
        // An optional secret shows whether it was set, without its value: null when absent,
        // <redacted> otherwise. The choice is made at compile time because a plain string can't be
        // tested as a condition.
        if constexpr (kIsOptional<V>) os << (v ? "<redacted>" : "null");
        else os << "<redacted>";
    });
    return os << " }";
}

}  // namespace

// The type argument alone selects the table, so this method and the five after it hold no field
// rules of their own. A change to what is accepted belongs in the tables above.
Result<DeploymentManifestRegistry> DeploymentManifestRegistry::deserialize(const json& value) {
    return read_record<DeploymentManifestRegistry>(value);
}
Result<DeploymentManifestProgram> DeploymentManifestProgram::deserialize(const json& value) {
    return read_record<DeploymentManifestProgram>(value);
}
Result<DeploymentManifestAccessibility> DeploymentManifestAccessibility::deserialize(const json& value) {
    return read_record<DeploymentManifestAccessibility>(value);
}
Result<ExternalContainerImageCredentials> ExternalContainerImageCredentials::deserialize(const json& value) {
    return read_record<ExternalContainerImageCredentials>(value);
}
Result<ExternalContainerImageSource> ExternalContainerImageSource::deserialize(const json& value) {
    return read_record<ExternalContainerImageSource>(value);
}
Result<DeploymentManifest> DeploymentManifest::deserialize(json value) {
    return read_record<DeploymentManifest>(value);
}

// These operators stand outside the unnamed namespace so that other sources can link to them. Each
// must keep going through print_record, which is where secrets are withheld.
std::ostream& operator<<(std::ostream& os, const DeploymentManifestRegistry& r) { return print_record(os, r); }
std::ostream& operator<<(std::ostream& os, const DeploymentManifestProgram& r) { return print_record(os, r); }
std::ostream& operator<<(std::ostream& os, const DeploymentManifestAccessibility& r) { return print_record(os, r); }
std::ostream& operator<<(std::ostream& os, const ExternalContainerImageCredentials& r) { return print_record(os, r); }
std::ostream& operator<<(std::ostream& os, const ExternalContainerImageSource& r) { return print_record(os, r); }
std::ostream& operator<<(std::ostream& os, const DeploymentManifest& r) { return print_record(os, r); }

}  // namespace velmora::parts::manifest
