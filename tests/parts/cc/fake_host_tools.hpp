#pragma once
// Host tools first on PATH for tests: one recording script linked under each
// name. Each call appends "<name> <args> | user=<user> mode=<mode>
// sha256=<hash>" to a record, with the mode and hash of a watched file at the
// moment of the call, then does what the test set up for "<name>-<first
// argument>": hang, print a prepared output, fail with a status (printing
// "<key> refused" on standard error), or hand over to a script of the test.
// PATH holds nothing else, so a missing fake can never reach a real tool.

#include "support/temp_dir.hpp"

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::test {

class FakeHostTools {
public:
    FakeHostTools(TempDir& dir, const std::vector<std::string>& names, const std::filesystem::path& watched)
        : box_(dir / "host") {
        const auto perms = std::filesystem::perms::owner_all;
        const std::string box = box_.string();
        dir.write("host/tool",
                  "#!/bin/sh\n"
                  "box='" +
                      box +
                      "'\n"
                      "watched='" +
                      watched.string() +
                      "'\n"
                      "name=$(/usr/bin/basename \"$0\")\n"
                      "if [ -e \"$watched\" ]; then\n"
                      "    state=\"mode=$(/usr/bin/stat -c %a \"$watched\") "
                      "sha256=$(/usr/bin/sha256sum <\"$watched\" | /usr/bin/cut -d' ' -f1)\"\n"
                      "else\n"
                      "    state='mode=- sha256=-'\n"
                      "fi\n"
                      "echo \"$name $* | user=$(/usr/bin/id -un) $state\" >>\"$box/calls\"\n"
                      "key=\"$name-$1\"\n"
                      "if [ -e \"$box/hang/$key\" ]; then exec /bin/sleep 600; fi\n"
                      "if [ -e \"$box/then/$name\" ]; then exec \"$box/then/$name\" \"$@\"; fi\n"
                      "if [ -e \"$box/out/$key\" ]; then /bin/cat \"$box/out/$key\"; fi\n"
                      "if [ -e \"$box/status/$key\" ]; then\n"
                      "    echo \"$key refused\" >&2\n"
                      "    exit \"$(/bin/cat \"$box/status/$key\")\"\n"
                      "fi\n"
                      "exit 0\n",
                  perms);
        std::filesystem::create_directories(box_ / "bin");
        for (const auto& n : names) std::filesystem::create_symlink(box_ / "tool", box_ / "bin" / n);
        // `sudo` runs its command as it is.
        then("sudo", "exec \"$@\"");
        clear();
    }

    // For PATH: the fakes' directory alone.
    std::string path() const { return (box_ / "bin").string(); }

    void fail(std::string_view key, int status) { put("status", key, std::to_string(status)); }
    void hang(std::string_view key) { put("hang", key, ""); }
    void output(std::string_view key, std::string_view text) { put("out", key, text); }
    // `name` runs `body` (sh, with the call's arguments) after recording.
    void then(std::string_view name, std::string_view body) {
        put("then", name, "#!/bin/sh\n" + std::string(body) + "\n");
        std::filesystem::permissions(box_ / "then" / name, std::filesystem::perms::owner_all);
    }
    void remove(std::string_view name) { std::filesystem::remove(box_ / "bin" / name); }

    // Forgets the calls and every failure, hang and output set up so far.
    void clear() {
        for (const char* d : {"status", "hang", "out"}) {
            std::filesystem::remove_all(box_ / d);
            std::filesystem::create_directories(box_ / d);
        }
        std::ofstream(box_ / "calls", std::ios::trunc);
    }

    // "<name> <args>" of each call, in order.
    std::vector<std::string> calls() const {
        std::vector<std::string> out;
        for (const auto& r : records()) out.push_back(r.substr(0, r.find(" | ")));
        return out;
    }
    // The whole record of each call.
    std::vector<std::string> records() const {
        std::vector<std::string> out;
        std::ifstream in(box_ / "calls");
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

private:
    void put(std::string_view dir, std::string_view key, std::string_view content) {
        std::filesystem::create_directories(box_ / dir);
        std::ofstream(box_ / dir / key, std::ios::trunc) << content;
    }

    std::filesystem::path box_;
};

}  // namespace velmora::test
