/*
 * Keeps one record behind one mutex; readers get copies.
 */
#include "parts/settings.hpp"

#include <mutex>

namespace velmora::parts::settings {
namespace {
std::mutex g_mu;
Settings g_settings;
}  // namespace

Settings current() {
    std::lock_guard lk(g_mu);
    return g_settings;
}

void update(const std::function<void(Settings&)>& change) {
    // Held while change runs: calling current(), update() or reset() from it would deadlock.
    std::lock_guard lk(g_mu);
    change(g_settings);
}

void reset() {
    std::lock_guard lk(g_mu);
    g_settings = Settings{};
}

}  // namespace velmora::parts::settings
