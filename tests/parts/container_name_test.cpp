#include "parts/container_name.hpp"

#include <gtest/gtest.h>

namespace velmora::parts::container_name {
namespace {

TEST(ContainerName, DockersRule) {
    for (const char* ok : {"ab", "prog-1", "A.b_c-d", "0x", "9-"}) EXPECT_TRUE(is_valid(ok)) << ok;
    // One character is too few for Docker.
    for (const char* bad : {"", "a", "7", "/a", "-a", ".a", "_a", "a/b", "a b", "a%2F", "a\n", "\xC3\xA9"})
        EXPECT_FALSE(is_valid(bad)) << bad;
}

}  // namespace
}  // namespace velmora::parts::container_name
