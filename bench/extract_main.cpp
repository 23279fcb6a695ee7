// bench_extract <archive> <directory>: unpacks a program bundle as a
// deployment does (the same reader and writer, logging at the agent's default
// level), for bench/bundle.py to time against bsdtar.
#include "common/log.hpp"
#include "parts/deploy/bundle_archive.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <limits>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_extract <archive> <directory>\n");
        return 2;
    }
    velmora::log::install(velmora::log::Level::Info);
    const int fd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::perror(argv[1]);
        return 1;
    }
    const auto done =
        velmora::parts::deploy::bundle::extract_zip(fd, argv[2], "bench", std::numeric_limits<std::uint64_t>::max());
    ::close(fd);
    velmora::log::flush();
    return done ? 0 : 1;
}
