#pragma once
// Docker's rule for container names. Program ids name containers, files and
// Docker API paths, so an id that breaks the rule is refused before it
// reaches any of them.

#include <string_view>

namespace velmora::parts::deploy::docker {

// True for [a-zA-Z0-9][a-zA-Z0-9_.-]*
bool is_valid_container_name(std::string_view name);

}  // namespace velmora::parts::deploy::docker
