/*
 * Gives a test its own directory and files, and puts changed environment variables back
 * afterwards. TempDir and ScopedEnv both do their work in the constructor and undo it in the
 * destructor, so the effect lasts as long as the object. The free functions read files and list
 * directories, and work on paths outside a TempDir too.
 */
#include "support/temp_dir.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace velmora::test {

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velmora-test-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs a writable, null-terminated copy.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

TempDir::~TempDir() {
    std::error_code ec;
    // Restores the owner's rights in case a test took them from the directory, which would block
    // the removal. Errors go to ec because a destructor must not throw.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(std::string_view rel, std::string_view content, std::filesystem::perms mode) {
    const auto p = path_ / rel;
    std::filesystem::create_directories(p.parent_path());
    {
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        if (!out) throw std::runtime_error("cannot write " + p.string());
    }
    // Set once the inner scope has closed the file, so a mode without write permission does not
    // hinder the writing. It replaces whatever the umask left.
    std::filesystem::permissions(p, mode);
    return p;
}

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + p.string());
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> entry_names(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

ScopedEnv::ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
    const char* old = std::getenv(name_.c_str());
    // Keeps a variable that was unset apart from one set to an empty string, so the destructor
    // knows whether to unset or restore. The old value is copied before setenv can invalidate the
    // pointer.
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value) ::setenv(name_.c_str(), value, 1);
    else ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (had_) ::setenv(name_.c_str(), old_.c_str(), 1);
    else ::unsetenv(name_.c_str());
}

}  // namespace velmora::test
