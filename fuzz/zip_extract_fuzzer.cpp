// Bundle extraction on arbitrary bytes: it fails cleanly or unpacks, and in
// either case nothing is written outside the program directory and no link
// is created inside it.

#include "fuzz_check.hpp"
#include "parts/deploy/bundle_archive.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

struct Sandbox {
    fs::path root;
    fs::path program;
    fs::path sentinel;

    Sandbox() {
        std::string tmpl = (fs::temp_directory_path() / "velmora-zip-fuzz.XXXXXX").string();
        FUZZ_CHECK(::mkdtemp(tmpl.data()) != nullptr);
        root = tmpl;
        program = root / "programs" / "p1";
        sentinel = root / "programs" / "outside.txt";
        fs::create_directories(program);
        std::ofstream(sentinel) << "keep";
    }
    ~Sandbox() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

Sandbox& sandbox() {
    static Sandbox s;
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Sandbox& box = sandbox();
    fs::remove_all(box.program);
    fs::create_directory(box.program);

    // The archive is read from a descriptor, as after a download.
    const int fd = ::memfd_create("bundle", MFD_CLOEXEC);
    FUZZ_CHECK(fd >= 0);
    for (std::size_t done = 0; done < size;) {
        const ssize_t n = ::write(fd, data + done, size - done);
        FUZZ_CHECK(n > 0);
        done += static_cast<std::size_t>(n);
    }
    (void)velmora::parts::deploy::bundle::extract_zip(fd, box.program, "p1", 1 << 20);
    ::close(fd);

    // Only the program directory and the sentinel lie beside each other.
    std::size_t siblings = 0;
    for (const auto& e : fs::directory_iterator(box.root / "programs")) {
        ++siblings;
        FUZZ_CHECK(e.path() == box.program || e.path() == box.sentinel);
    }
    FUZZ_CHECK(siblings == 2);
    FUZZ_CHECK(fs::file_size(box.sentinel) == 4);
    for (const auto& e : fs::recursive_directory_iterator(box.program))
        FUZZ_CHECK(!e.is_symlink() && (e.is_regular_file() || e.is_directory()));
    return 0;
}
