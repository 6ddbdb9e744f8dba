#include "util/memory.h"

#include <gtest/gtest.h>

#include <string>

namespace vorlik::test {
namespace {

// Growing moves what is held into the new block; a smaller request changes nothing.
TEST(ReserveLarge, GrowsKeepingTheContentAndNeverShrinks) {
  struct Case {
    size_t held;
    size_t asked;
  };
  const Case cases[] = {
      {0, 100},              // nothing to carry over
      {10, 4u << 20},        // small content into a block with whole large pages
      {3u << 20, 9u << 20},  // megabytes carried over
      {1000, 10},            // already big enough
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.held) + " -> " + std::to_string(k.asked));
    std::string s;
    for (size_t i = 0; i < k.held; ++i) {
      s += static_cast<char>('a' + i % 26);
    }
    const std::string before = s;
    size_t capacityBefore = s.capacity();
    reserveLarge(s, k.asked);
    EXPECT_EQ(s, before);
    EXPECT_GE(s.capacity(), k.asked);
    EXPECT_GE(s.capacity(), capacityBefore);
    if (k.asked <= capacityBefore) {
      EXPECT_EQ(s.capacity(), capacityBefore);
    }
  }
}

}  // namespace
}  // namespace vorlik::test
