#pragma once
// How much a process's resident memory grew at its peak: for tests that show
// that outside input cannot make the agent hold what it sends.

#include <sys/types.h>

#include <cstdint>
#include <fstream>
#include <string>

namespace velmora::test {

// A field of /proc/<pid>/status in bytes ("VmRSS", "VmHWM"); 0 when absent.
inline std::int64_t status_bytes(const std::string& field, const std::string& pid = "self") {
    std::ifstream in("/proc/" + pid + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1)) * 1024;
    }
    return 0;
}

// Starts a measurement: the kernel's peak of the process is reset to what it
// holds now, so that growth() is the peak reached since, above that.
class PeakResident {
public:
    explicit PeakResident(pid_t pid = 0) : pid_(pid == 0 ? "self" : std::to_string(pid)) {
        std::ofstream("/proc/" + pid_ + "/clear_refs") << "5";
        start_ = status_bytes("VmRSS", pid_);
    }
    std::int64_t growth() const { return status_bytes("VmHWM", pid_) - start_; }

private:
    std::string pid_;
    std::int64_t start_ = 0;
};

}  // namespace velmora::test
