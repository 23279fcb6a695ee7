#pragma once
// What this build of the agent can do, as the cloud and the version command name it.

#include <array>
#include <string>
#include <string_view>

namespace velmora::parts::capabilities {

inline constexpr std::array<std::string_view, 2> kCapabilityWords{"skylatch", "terminal"};

// The capability words joined by `sep`.
std::string joined_words(std::string_view sep);

// "base+" followed by the capability words joined by "+".
std::string variant_label();

}  // namespace velmora::parts::capabilities
