#pragma once

// JSON written as text in a test: j(R"({"a": 1})"). Text that does not parse fails the test.

#include <gtest/gtest.h>

#include <string_view>

#include "util/json.h"

namespace vorlik::test {

inline Json j(std::string_view text) {
  auto v = parseJson(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(Json());
}

}  // namespace vorlik::test
