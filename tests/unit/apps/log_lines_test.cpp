// The new-lines rule of logs that are polled whole.
#include "apps/log_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorlik::test {
namespace {

using Lines = std::vector<std::string>;

TEST(LogLines, TrailingBreaksDroppedInnerEmptyLinesKept) {
  struct Case {
    std::string log;
    Lines want;
  } cases[] = {
      {"", {}},
      {" \n\t\n", {}},
      {"a", {"a"}},
      {"a\nb\n\n\n", {"a", "b"}},
      {"a\n\nb", {"a", "", "b"}},
      {"\nx\n", {"", "x"}},
      {"  indented  \n", {"  indented  "}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(logLines(c.log), c.want) << c.log;
  }
}

TEST(NewLines, GrowthShowsTheRestShrinkingIsReported) {
  struct Case {
    size_t count, shown;
    size_t from;
    bool shrank;
  } cases[] = {
      {0, 0, 0, false},  // nothing yet
      {3, 0, 0, false},  // first poll: everything
      {5, 3, 3, false},  // grew by two
      {3, 3, 3, false},  // unchanged: nothing new
      {1, 3, 1, true},   // replaced by a shorter log
      {0, 3, 0, true},   // emptied
  };
  for (const auto& c : cases) {
    NewLines n = newLines(c.count, c.shown);
    EXPECT_EQ(n.from, c.from) << c.count << " after " << c.shown;
    EXPECT_EQ(n.shrank, c.shrank) << c.count << " after " << c.shown;
  }
}

}  // namespace
}  // namespace vorlik::test
