#include "startup.hpp"

#include <csignal>

int main(int argc, char** argv) {
    // A peer that closes a socket or pipe must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    return velmora::app::run_command_line(argc, argv);
}
