#include "parts/manifest.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <ostream>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace velmora::parts::manifest {
namespace {

using nlohmann::json;

// One row of a record's table: its JSON key, where the value goes, and
// whether the debug form must hide it.
template <class R, class V>
struct Field {
    std::string_view key;
    V R::*member;
    bool secret = false;
};

// Each record lists its fields in position order (the order of the array form).
template <class R>
struct Layout;

template <>
struct Layout<DeploymentManifestRegistry> {
    using R = DeploymentManifestRegistry;
    static constexpr std::string_view name = "DeploymentManifestRegistry";
    static constexpr auto fields = std::make_tuple(Field<R, std::string>{"host", &R::host},
                                                   Field<R, std::string>{"username", &R::username},
                                                   Field<R, std::string>{"password", &R::password, true});
};

template <>
struct Layout<DeploymentManifestProgram> {
    using R = DeploymentManifestProgram;
    static constexpr std::string_view name = "DeploymentManifestProgram";
    static constexpr auto fields = std::make_tuple(
        Field<R, std::string>{"id", &R::id}, Field<R, std::string>{"name", &R::name},
        Field<R, std::optional<std::string>>{"bundleUrl", &R::bundle_url},
        Field<R, std::string>{"imageName", &R::image_name},
        Field<R, std::map<std::string, std::string>>{"environmentVariables", &R::environment_variables});
};

template <>
struct Layout<DeploymentManifestAccessibility> {
    using R = DeploymentManifestAccessibility;
    static constexpr std::string_view name = "DeploymentManifestAccessibility";
    static constexpr auto fields =
        std::make_tuple(Field<R, bool>{"isVisibleOnDeviceAppScreen", &R::is_visible_on_device_app_screen},
                        Field<R, std::optional<std::string>>{"deviceScreenAppUrl", &R::device_screen_app_url},
                        Field<R, std::optional<std::string>>{"appIcon", &R::app_icon});
};

template <>
struct Layout<ExternalContainerImageCredentials> {
    using R = ExternalContainerImageCredentials;
    using S = std::optional<std::string>;
    static constexpr std::string_view name = "ExternalContainerImageCredentials";
    static constexpr auto fields = std::make_tuple(
        Field<R, S>{"username", &R::username}, Field<R, S>{"accessToken", &R::access_token, true},
        Field<R, S>{"awsAccountId", &R::aws_account_id}, Field<R, S>{"region", &R::region},
        Field<R, S>{"awsAccessKeyId", &R::aws_access_key_id},
        Field<R, S>{"awsSecretAccessKey", &R::aws_secret_access_key, true},
        Field<R, S>{"clientId", &R::client_id}, Field<R, S>{"clientSecret", &R::client_secret, true});
};

template <>
struct Layout<ExternalContainerImageSource> {
    using R = ExternalContainerImageSource;
    static constexpr std::string_view name = "ExternalContainerImageSource";
    static constexpr auto fields = std::make_tuple(
        Field<R, std::string>{"provider", &R::provider}, Field<R, std::string>{"registryHost", &R::registry_host},
        Field<R, std::string>{"repositoryPath", &R::repository_path},
        Field<R, std::string>{"imageTag", &R::image_tag},
        Field<R, std::string>{"imageReference", &R::image_reference},
        Field<R, std::optional<ExternalContainerImageCredentials>>{"credentials", &R::credentials});
};

template <>
struct Layout<DeploymentManifest> {
    using R = DeploymentManifest;
    static constexpr std::string_view name = "DeploymentManifest";
    static constexpr auto fields = std::make_tuple(
        Field<R, std::optional<std::string>>{"deploymentType", &R::deployment_type},
        Field<R, std::string>{"deviceName", &R::device_name}, Field<R, std::string>{"buildId", &R::build_id},
        Field<R, std::optional<DeploymentManifestRegistry>>{"registry", &R::registry},
        Field<R, DeploymentManifestProgram>{"program", &R::program},
        Field<R, std::optional<ExternalContainerImageSource>>{"imageSource", &R::image_source},
        Field<R, DeploymentManifestAccessibility>{"accessibility", &R::accessibility});
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

using Environment = std::map<std::string, std::string>;

// How a field reads when its key is absent: a required field fails, an
// optional one is none, the environment is empty. Only a field with a default
// (the environment) may also be left off at the end of the array form.
enum class Presence { Required, Optional, Defaulted };

template <class V>
constexpr Presence presence_of() {
    if constexpr (IsOptional<V>::value) return Presence::Optional;
    else if constexpr (std::is_same_v<V, Environment>) return Presence::Defaulted;
    else return Presence::Required;
}

template <class F>
struct FieldValue;
template <class R, class V>
struct FieldValue<Field<R, V>> {
    using type = V;
};

template <class Tuple, class Fn, std::size_t... I>
void for_each_field(const Tuple& t, Fn&& fn, std::index_sequence<I...>) {
    (fn(std::integral_constant<std::size_t, I>{}, std::get<I>(t)), ...);
}
template <class Tuple, class Fn>
void for_each_field(const Tuple& t, Fn&& fn) {
    for_each_field(t, std::forward<Fn>(fn), std::make_index_sequence<std::tuple_size_v<Tuple>>{});
}

template <class R>
Result<R> read_record(const json& value);

// The value readers. No JSON type is converted into another.
Result<void> read_value(const json& j, std::string& out) {
    if (!j.is_string()) return fail(std::string("expected text, got ") + j.type_name());
    out = j.get_ref<const std::string&>();
    return {};
}

Result<void> read_value(const json& j, bool& out) {
    if (!j.is_boolean()) return fail(std::string("expected a boolean, got ") + j.type_name());
    out = j.get<bool>();
    return {};
}

Result<void> read_value(const json& j, Environment& out) {
    if (!j.is_object()) return fail(std::string("expected an object of texts, got ") + j.type_name());
    Environment env;
    for (const auto& [name, v] : j.items()) {
        if (!v.is_string()) return fail("environment variable \"" + name + "\" is not text");
        env.emplace(name, v.get_ref<const std::string&>());
    }
    out = std::move(env);
    return {};
}

template <class R>
    requires requires { Layout<R>::fields; }
Result<void> read_value(const json& j, R& out) {
    auto r = read_record<R>(j);
    if (!r) return unexpected(std::move(r).error());
    out = std::move(*r);
    return {};
}

template <class T>
Result<void> read_value(const json& j, std::optional<T>& out) {
    if (j.is_null()) {
        out.reset();
        return {};
    }
    T v{};
    if (auto r = read_value(j, v); !r) return r;
    out = std::move(v);
    return {};
}

template <class R>
Error field_error(std::string_view key, const Error& inner) {
    return Error{std::string(Layout<R>::name) + "." + std::string(key) + ": " + inner.message};
}

template <class R>
Result<R> read_object(const json& obj) {
    constexpr auto& fields = Layout<R>::fields;
    constexpr std::size_t n = std::tuple_size_v<std::decay_t<decltype(fields)>>;
    R out{};
    std::array<bool, n> seen{};
    std::optional<Error> error;
    for (const auto& item : obj.items()) {
        // Named, not bound: clang 14 cannot capture structured bindings.
        const std::string& key = item.key();
        const json& v = item.value();
        for_each_field(fields, [&](auto index, const auto& f) {
            if (error || f.key != key) return;
            seen[index] = true;
            if (auto r = read_value(v, out.*(f.member)); !r) error = field_error<R>(f.key, r.error());
        });
        if (error) return unexpected(*error);
    }
    for_each_field(fields, [&](auto index, const auto& f) {
        using V = typename FieldValue<std::decay_t<decltype(f)>>::type;
        if (!error && !seen[index] && presence_of<V>() == Presence::Required)
            error = Error{std::string(Layout<R>::name) + ": missing field \"" + std::string(f.key) + "\""};
    });
    if (error) return unexpected(*error);
    return out;
}

template <class R>
Result<R> read_array(const json& arr) {
    constexpr auto& fields = Layout<R>::fields;
    constexpr std::size_t n = std::tuple_size_v<std::decay_t<decltype(fields)>>;
    if (arr.size() > n)
        return fail(std::string(Layout<R>::name) + ": array of " + std::to_string(arr.size()) +
                    " elements, expected " + std::to_string(n));
    R out{};
    std::optional<Error> error;
    for_each_field(fields, [&](auto index, const auto& f) {
        using V = typename FieldValue<std::decay_t<decltype(f)>>::type;
        if (error) return;
        if (index >= arr.size()) {
            // Only a defaulted last field may be left off.
            if (!(presence_of<V>() == Presence::Defaulted && index + 1 == n))
                error = Error{std::string(Layout<R>::name) + ": array of " + std::to_string(arr.size()) +
                              " elements, expected " + std::to_string(n)};
            return;
        }
        if (auto r = read_value(arr[index], out.*(f.member)); !r) error = field_error<R>(f.key, r.error());
    });
    if (error) return unexpected(*error);
    return out;
}

template <class R>
Result<R> read_record(const json& value) {
    if (value.is_object()) return read_object<R>(value);
    if (value.is_array()) return read_array<R>(value);
    return fail(std::string(Layout<R>::name) + ": expected an object or an array, got " + value.type_name());
}

// ---- debug forms ------------------------------------------------------------

// Quoted as JSON; bytes that are not UTF-8 show as U+FFFD instead of throwing.
std::string quoted(const std::string& v) { return json(v).dump(-1, ' ', false, json::error_handler_t::replace); }

void print_value(std::ostream& os, const std::string& v) { os << quoted(v); }
void print_value(std::ostream& os, bool v) { os << (v ? "true" : "false"); }
void print_value(std::ostream& os, const Environment& env) {
    os << '[';
    const char* sep = "";
    for (const auto& [name, value] : env) {
        os << sep << quoted(name);
        sep = ", ";
    }
    os << ']';
}

template <class R>
std::ostream& print_record(std::ostream& os, const R& r);

template <class R>
    requires requires { Layout<R>::fields; }
void print_value(std::ostream& os, const R& v) {
    print_record(os, v);
}

template <class T>
void print_value(std::ostream& os, const std::optional<T>& v) {
    if (v) print_value(os, *v);
    else os << "null";
}

template <class R>
std::ostream& print_record(std::ostream& os, const R& r) {
    os << Layout<R>::name << " { ";
    const char* sep = "";
    for_each_field(Layout<R>::fields, [&](auto, const auto& f) {
        os << sep << f.key << ": ";
        sep = ", ";
        const auto& v = r.*(f.member);
        if (!f.secret) {
            print_value(os, v);
            return;
        }
        using V = std::decay_t<decltype(v)>;
        if constexpr (IsOptional<V>::value) os << (v ? "<redacted>" : "null");
        else os << "<redacted>";
    });
    return os << " }";
}

}  // namespace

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

std::ostream& operator<<(std::ostream& os, const DeploymentManifestRegistry& r) { return print_record(os, r); }
std::ostream& operator<<(std::ostream& os, const DeploymentManifestProgram& r) { return print_record(os, r); }
std::ostream& operator<<(std::ostream& os, const DeploymentManifestAccessibility& r) { return print_record(os, r); }
std::ostream& operator<<(std::ostream& os, const ExternalContainerImageCredentials& r) { return print_record(os, r); }
std::ostream& operator<<(std::ostream& os, const ExternalContainerImageSource& r) { return print_record(os, r); }
std::ostream& operator<<(std::ostream& os, const DeploymentManifest& r) { return print_record(os, r); }

}  // namespace velmora::parts::manifest
