/*
 * Builds its texts from kCapabilityWords at each call; with the two words there, variant_label()
 * gives "base+skylatch+terminal".
 */
#include "parts/capabilities.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace velmora::parts::capabilities {

std::string joined_words(std::string_view sep) { return fmt::format("{}", fmt::join(kCapabilityWords, sep)); }

std::string variant_label() { return "base+" + joined_words("+"); }

}  // namespace velmora::parts::capabilities
