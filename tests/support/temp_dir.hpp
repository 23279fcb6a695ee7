#pragma once
// A temporary directory for one test, removed with everything in it.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view rel) const { return path_ / rel; }

    // Writes `content` to `rel` (directories created); returns the full path.
    std::filesystem::path write(std::string_view rel, std::string_view content,
                                std::filesystem::perms mode = std::filesystem::perms::owner_read |
                                                              std::filesystem::perms::owner_write);

private:
    std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& p);

// The names of the entries of `dir`, sorted.
std::vector<std::string> entry_names(const std::filesystem::path& dir);

// Sets an environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const char* value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    bool had_;
    std::string old_;
};

}  // namespace velmora::test
