#pragma once
// Docker's rule for container names. Program ids name containers, files and
// Docker API paths, so an id that breaks the rule is refused before it
// reaches any of them. It sits below both deployment and log streaming,
// which each check ids against it.

#include <string_view>

namespace velmora::parts::container_name {

// True for [a-zA-Z0-9][a-zA-Z0-9_.-]+ (two characters or more)
bool is_valid(std::string_view name);

}  // namespace velmora::parts::container_name
