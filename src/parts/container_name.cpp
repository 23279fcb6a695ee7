/*
 * Tests a name against fixed ASCII ranges, so the locale has no influence.
 */
#include "parts/container_name.hpp"

namespace velmora::parts::container_name {

bool is_valid(std::string_view name) {
    auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
    // Docker wants two characters at least.
    if (name.size() < 2 || !alnum(name[0])) return false;
    // The length check above guarantees that at least one character is left here.
    for (char c : name.substr(1))
        if (!alnum(c) && c != '_' && c != '.' && c != '-') return false;
    return true;
}

}  // namespace velmora::parts::container_name
