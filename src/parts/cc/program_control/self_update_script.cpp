/*
 * Holds the updater as one Bash text with two placeholders, together with the checks and the
 * substitution that make it runnable. The two checks limit what may be inserted to characters
 * without meaning inside single quotes, and build_update_script then fills the text in without
 * checking anything. When run, the script takes a lock, asks for a newer version and stages the
 * download beside the installed agent. It verifies the signature before it first executes the
 * staged file to compare versions, then renames it into place and restarts the service. An exit
 * trap removes the staged file and the key directory if they remain.
 */
#include "parts/cc/program_control/self_update_script.hpp"

#include "common/base64.hpp"
#include "common/text.hpp"

#include <array>
#include <cstdint>
#include <string>

namespace velmora::parts::cc::program_control {
namespace {

// Every expansion is quoted and the base URL stands inside single quotes.
// The whole body is one function called on the last line, so Bash has read
// all of it before the first step runs. Nothing here uses `set -e`: each step
// checks its own outcome, and a failing `logger` can never end the script.
constexpr std::string_view kScript = R"SCRIPT(#!/bin/bash
# Replaces the Quorvan agent with the newest release of the update service and
# restarts its service. The agent starts it as a transient systemd unit.

log_line() {
    logger -t quorvan-updater -p "user.$1" -- "[Quorvan Updater] $2" || true
}
log_info() { log_line info "$1"; }
log_error() { log_line err "$1"; }

# The text without the query of any URL in it: a download URL may carry a
# presigned signature.
without_queries() {
    printf '%s' "$1" | sed 's/?[^"[:space:]]*//g'
}

# The piece after the one holding the quoted key, once the text is split at
# every ",", ":" and "}", without double quotes and spaces.
piece_after_key() {
    local key="\"$1\"" found=0 piece
    local -a pieces=()
    IFS=',:}' read -r -d '' -a pieces < <(printf '%s' "$2")
    for piece in "${pieces[@]}"; do
        if [ "$found" = 1 ]; then
            piece=${piece//\"/}
            printf '%s' "${piece// /}"
            return 0
        fi
        case "$piece" in
            *"$key"*) found=1 ;;
        esac
    done
}

# The text after "downloadUrl": up to the next comma followed by a double
# quote, without double quotes and backslashes.
download_url_of() {
    local rest
    case "$1" in
        *'"downloadUrl":'*) ;;
        *) return 0 ;;
    esac
    rest=${1#*\"downloadUrl\":}
    rest=${rest%%,\"*}
    rest=${rest//\"/}
    printf '%s' "${rest//\\/}"
}

# Whether $1 is a later version than $2 in `sort -V` order (never when equal).
is_newer_version() {
    [ "$1" != "$2" ] && [ "$(printf '%s\n%s\n' "$2" "$1" | sort -V | tail -n 1)" = "$1" ]
}

# The download is staged and renamed in the agent's directory as root: nobody
# but root may be able to add, swap or remove a file there.
agent_dir_is_private() {
    local owner mode
    [ -d "$AGENT_DIR" ] || return 1
    read -r owner mode < <(stat -L -c '%u %a' -- "$AGENT_DIR") || return 1
    [ "$owner" = 0 ] && (((8#$mode & 8#022) == 0))
}

# The release into the staged file: https only, after redirects too; the URL
# taken literally (no globbing); at most MAX_AGENT_SIZE bytes, whether or not
# the server announces the length (the file size limit makes curl fail with a
# write error instead).
download_release() {
    (
        trap '' XFSZ
        ulimit -f $((MAX_AGENT_SIZE / 1024)) || exit 1
        exec curl --fail -sSL --proto =https --proto-redir =https --globoff --max-filesize "$MAX_AGENT_SIZE" \
            --connect-timeout 15 --max-time 600 -o "$STAGED_AGENT_PATH" "$DOWNLOAD_URL"
    )
}

# shellcheck disable=SC2317  # run by the EXIT trap
cleanup() {
    if [ -n "$STAGED_AGENT_PATH" ]; then
        rm -f -- "$STAGED_AGENT_PATH"
    fi
    if [ -n "$VERIFY_DIR" ]; then
        rm -rf -- "$VERIFY_DIR"
    fi
}

# The staged file must carry a valid Ed25519 signature of the release key.
verify_signature() {
    local verify_output
    if [ -z "$UPDATE_SIGNING_PUBLIC_KEY" ]; then
        log_error "No update signing key is configured (update_signing_public_key): the downloaded agent binary cannot be verified"
        return 1
    fi
    if [ -z "$SIGNATURE" ]; then
        log_error "Upgrade check response carries no signature of the agent binary"
        return 1
    fi
    if ! VERIFY_DIR=$(mktemp -d); then
        VERIFY_DIR=
        log_error "Could not create a private directory to verify the downloaded agent binary"
        return 1
    fi
    printf '%s\n' '-----BEGIN PUBLIC KEY-----' "$UPDATE_SIGNING_PUBLIC_KEY" '-----END PUBLIC KEY-----' >"$VERIFY_DIR/key.pem"
    if ! printf '%s' "$SIGNATURE" | base64 -d >"$VERIFY_DIR/signature" 2>/dev/null; then
        log_error "Signature of the downloaded agent binary is not valid Base64"
        return 1
    fi
    if ! verify_output=$(openssl pkeyutl -verify -pubin -inkey "$VERIFY_DIR/key.pem" -rawin \
        -in "$STAGED_AGENT_PATH" -sigfile "$VERIFY_DIR/signature" 2>&1); then
        log_error "Downloaded agent binary failed signature verification: ${verify_output//$'\n'/ }"
        return 1
    fi
    log_info "Downloaded agent binary signature verified"
}

main() {
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
    export PATH

    UPGRADE_CHECK_HOST='{{UPGRADE_CHECK_HOST}}'
    UPDATE_SIGNING_PUBLIC_KEY='{{UPDATE_SIGNING_PUBLIC_KEY}}'
    AGENT_DIR=/opt/quorvan/agent
    AGENT_PATH="$AGENT_DIR/agent"
    # Created by mktemp once the download starts.
    STAGED_AGENT_PATH=
    MAX_AGENT_SIZE=268435456
    LOCK_FILE=/run/quorvan-updater.lock
    VERIFY_DIR=
    trap cleanup EXIT

    if ! { exec 9>"$LOCK_FILE"; } 2>/dev/null; then
        log_error "Could not open the lock file $LOCK_FILE"
        exit 1
    fi
    if ! flock -n 9; then
        log_info "Another updater already holds the lock. Nothing to do."
        exit 0
    fi

    log_info "Updater started. Agent path: $AGENT_PATH"
    if ! agent_dir_is_private; then
        log_error "Refusing to update: $AGENT_DIR must be a directory owned by root and writable by no one else"
        exit 1
    fi
    rm -f -- "$AGENT_DIR"/.agent.update.*

    ARCHITECTURE_DETECTED=$(dpkg --print-architecture 2>/dev/null)
    case "$ARCHITECTURE_DETECTED" in
        amd64) ARCHITECTURE_VAL=amd64 ;;
        aarch64 | arm64) ARCHITECTURE_VAL=arm64 ;;
        armhf) ARCHITECTURE_VAL=armv7 ;;
        *)
            log_error "Unsupported package architecture: $ARCHITECTURE_DETECTED"
            exit 1
            ;;
    esac
    log_info "Mapped package architecture '$ARCHITECTURE_DETECTED' to agent architecture '$ARCHITECTURE_VAL'"

    if [ ! -f "$AGENT_PATH" ] || [ ! -x "$AGENT_PATH" ]; then
        log_error "Agent binary is missing or not executable at $AGENT_PATH"
        exit 1
    fi

    log_info "Reading current agent version"
    VERSION_OUTPUT=$(timeout -k 5 30 "$AGENT_PATH" version 2>/dev/null)
    if [ -z "$VERSION_OUTPUT" ]; then
        log_error "Could not determine current agent version"
        exit 1
    fi
    AGENT_VERSION=$(printf '%s\n' "$VERSION_OUTPUT" | head -n 1 | tr -d '[:space:]')
    AGENT_VARIANT=$(printf '%s\n' "$VERSION_OUTPUT" | awk '/^variant:/ { print $2; exit }' | tr -d '[:space:]')
    log_info "Current agent version: $AGENT_VERSION (variant: ${AGENT_VARIANT:-pre-manifest})"

    CHECK_URL="$UPGRADE_CHECK_HOST/api/agents/upgrade-agent/check?currentVersion=$AGENT_VERSION&architecture=$ARCHITECTURE_VAL"
    if [ -n "$AGENT_VARIANT" ]; then
        CHECK_URL="$CHECK_URL&variant=${AGENT_VARIANT//+/%2B}"
    fi
    log_info "Checking for update using $CHECK_URL"

    if ! response=$(curl -sS --proto =https --globoff --connect-timeout 15 --max-time 60 "$CHECK_URL" 2>&1); then
        log_error "Upgrade check request failed: $(without_queries "$response")"
        exit 1
    fi
    log_info "Upgrade check response: $(without_queries "$response")"

    HAS_LATEST=$(piece_after_key hasLatest "$response")
    LATEST_VERSION=$(piece_after_key latestVersion "$response")
    SIGNATURE=$(piece_after_key signature "$response")
    DOWNLOAD_URL=$(download_url_of "$response")
    log_info "Parsed upgrade check. hasLatest='$HAS_LATEST', latestVersion='$LATEST_VERSION', downloadUrl='$(without_queries "$DOWNLOAD_URL")'"

    if [ "$HAS_LATEST" = "true" ]; then
        log_info "Agent is already on the latest version. No update required."
        exit 0
    fi
    case "$DOWNLOAD_URL" in
        http*) ;;
        *)
            log_error "Upgrade is required, but Tarnwick returned no usable download URL"
            exit 1
            ;;
    esac
    if [ -z "$LATEST_VERSION" ]; then
        log_error "Upgrade is required, but Tarnwick returned no latestVersion"
        exit 1
    fi
    if ! is_newer_version "$LATEST_VERSION" "$AGENT_VERSION"; then
        log_error "Refusing version '$LATEST_VERSION': it is not newer than the current version '$AGENT_VERSION'"
        exit 1
    fi
    log_info "Update available. Current version '$AGENT_VERSION', target version '$LATEST_VERSION'"

    if ! STAGED_AGENT_PATH=$(mktemp -- "$AGENT_DIR/.agent.update.XXXXXXXXXX"); then
        STAGED_AGENT_PATH=
        log_error "Could not create a staging file in $AGENT_DIR"
        exit 1
    fi
    log_info "Downloading replacement agent binary to $STAGED_AGENT_PATH"
    if ! download_output=$(download_release 2>&1); then
        log_error "Agent binary download failed: $(without_queries "$download_output")"
        exit 1
    fi
    if [ ! -s "$STAGED_AGENT_PATH" ]; then
        log_error "Downloaded agent binary is missing or empty at $STAGED_AGENT_PATH"
        exit 1
    fi
    log_info "Downloaded replacement agent binary. Size: $(wc -c <"$STAGED_AGENT_PATH" | tr -d ' ') bytes"

    if ! verify_signature; then
        exit 1
    fi

    if ! chmod 0755 "$STAGED_AGENT_PATH"; then
        log_error "Failed to make the downloaded agent executable"
        exit 1
    fi

    DOWNLOADED_VERSION=$(timeout -k 5 30 "$STAGED_AGENT_PATH" version 2>/dev/null | head -n 1 | tr -d '[:space:]')
    if [ -z "$DOWNLOADED_VERSION" ]; then
        log_error "Downloaded agent binary failed version check"
        exit 1
    fi
    if [ "$DOWNLOADED_VERSION" != "$LATEST_VERSION" ]; then
        log_error "Downloaded agent binary version '$DOWNLOADED_VERSION' does not match expected '$LATEST_VERSION'"
        exit 1
    fi
    log_info "Downloaded agent binary verified as version $DOWNLOADED_VERSION"

    # On disk before the rename, and the rename on disk after it: a power cut
    # leaves the old agent or the whole new one, never an empty file.
    if ! sync -- "$STAGED_AGENT_PATH"; then
        log_error "Failed to flush the downloaded agent binary to disk"
        exit 1
    fi
    if ! mv -f -- "$STAGED_AGENT_PATH" "$AGENT_PATH"; then
        log_error "Failed to replace agent binary. The running agent is untouched."
        exit 1
    fi
    if ! sync -- "$AGENT_DIR"; then
        log_line warning "Could not flush $AGENT_DIR to disk after the replacement"
    fi
    log_info "Agent binary replaced successfully"

    log_info "Restarting quorvan service"
    if ! service quorvan restart >/dev/null 2>&1; then
        log_error "Failed to restart quorvan service after replacement"
        exit 1
    fi
    log_info "Update to $DOWNLOADED_VERSION completed successfully. Quorvan service restarted."
}

main "$@"; exit
)SCRIPT";

// Must match the text in kScript character for character. If one side changes alone, replace_all
// finds nothing and reports nothing, and the braces themselves would become the host part of the
// check URL.
constexpr std::string_view kHostPlaceholder = "{{UPGRADE_CHECK_HOST}}";
// Stands once in kScript, as the value that verify_signature prints between the PEM header and
// footer lines of key.pem. What replaces it must therefore be the Base64 body of a PEM public key,
// not the 64 hex digits of the setting.
constexpr std::string_view kKeyPlaceholder = "{{UPDATE_SIGNING_PUBLIC_KEY}}";

// DER of an Ed25519 SubjectPublicKeyInfo up to the 32 key bytes (RFC 8410).
constexpr std::array<std::uint8_t, 12> kEd25519SpkiPrefix = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                                             0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};

// Plain ranges are used, so the locale plays no part. Everything outside them is refused in a
// host, including "/", "@", quotes, "$" and "[", which rules out paths, user names, shell syntax
// and bracketed IPv6 addresses.
bool is_host_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

void replace_all(std::string& text, std::string_view placeholder, std::string_view value) {
    // The search resumes behind the inserted value, so inserted text is not scanned again and a
    // value containing the placeholder cannot keep the loop going: a 20-character value put in at
    // 10 continues the search at 30. The placeholder must not be empty, since an empty one matches
    // at every position and the loop would not end.
    for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size()))
        text.replace(at, placeholder.size(), value);
}

}  // namespace

// Peels off the scheme, then splits the rest at the first colon into host and port and checks each
// by its characters. The scheme is compared case-sensitively, and even a trailing slash is
// refused, because the script appends its own path starting with "/api". After the scheme,
// "updates" and "updates:8443" pass, while "updates/", "me@updates" and "updates:" do not.
bool is_valid_update_service_url(std::string_view url) {
    constexpr std::string_view scheme = "https://";
    if (!url.starts_with(scheme)) return false;
    url.remove_prefix(scheme.size());
    const auto colon = url.find(':');
    // Without a colon, substr takes npos as the length and yields the whole rest, so the host is
    // right in both cases. A rest of ":443" gives an empty host, which the next line refuses.
    const std::string_view host = url.substr(0, colon);
    // The empty test has to stand first, because front() on an empty view is undefined.
    if (host.empty() || host.front() == '.' || host.front() == '-') return false;
    for (const char c : host)
        if (!is_host_char(c)) return false;
    if (colon == std::string_view::npos) return true;
    const std::string_view port = url.substr(colon + 1);
    // Five digits keep the value at 99999 or less, so the sum below cannot overflow before the
    // range is tested. A second colon, as in "updates:80:90", ends up in the port and fails the
    // digit test.
    if (port.empty() || port.size() > 5) return false;
    unsigned value = 0;
    for (const char c : port) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    // Leading zeros are accepted within the five digits: "00443" counts as 443, while "0" and
    // "65536" are refused.
    return value >= 1 && value <= 65535;
}

// Puts the fixed 12-byte header in front of the 32 key bytes, because openssl in the script reads
// a complete public key structure and not a bare key. Length and digits are what is checked here;
// whether the bytes are the right release key shows only when the script verifies a signature. The
// error texts name the setting because handle_self_update_message copies them into its log line.
Result<std::string> signing_key_for_script(std::string_view hex) {
    if (hex.empty()) return fail("no update_signing_public_key is configured");
    // This also keeps hex[i + 1] in the loop within range, as the length is now known to be even.
    if (hex.size() != 64) return fail("update_signing_public_key must be 64 hex digits");
    std::string der(kEd25519SpkiPrefix.begin(), kEd25519SpkiPrefix.end());
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int high = common::hex_digit_value(hex[i]);
        const int low = common::hex_digit_value(hex[i + 1]);
        // A negative value from either digit marks a character that is not hexadecimal. The partly
        // filled der is dropped, so no shortened key leaves this function.
        if (high < 0 || low < 0) return fail("update_signing_public_key must be 64 hex digits");
        // Two digits make one byte, the high one first: "9f" gives 9 * 16 + 15 = 159. Bytes above
        // 127 keep their bit pattern in the char.
        der.push_back(static_cast<char>(high * 16 + low));
    }
    // The 12 + 32 = 44 bytes become 60 Base64 characters, which fit on one PEM line of at most 64,
    // so the script can print the key without wrapping it. The standard alphabet contains no
    // single quote, which lets the text stand in the script's quoted assignment.
    return common::base64::encode(der, common::base64::kStandard);
}

// Both values land inside single quotes in the assignments at the top of the script's main
// function. They go in unescaped, so a single quote in either would end the string and Bash would
// run what follows as commands. That is why the URL must have passed is_valid_update_service_url
// and the key must come from signing_key_for_script.
std::string build_update_script(std::string_view base_url, std::string_view signing_key) {
    // Replacement works on a copy, so kScript keeps its placeholders for the next request. As a
    // raw literal it passes backslashes and quotes to Bash unchanged, and its body must not
    // contain the closing sequence of the literal.
    std::string script(kScript);
    replace_all(script, kHostPlaceholder, base_url);
    // This second pass also scans the host just inserted. A checked URL holds no braces, so it
    // cannot bring in another key placeholder.
    replace_all(script, kKeyPlaceholder, signing_key);
    return script;
}

}  // namespace velmora::parts::cc::program_control
