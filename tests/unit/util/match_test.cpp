/*
 * Tests matchPattern, a glob matcher over slash-separated names, and cleanPath, which normalises a
 * path by its text alone. * and ? never match a slash, and ? and bracket classes consume one UTF-8
 * character. A backslash makes the next character literal, and any malformed pattern matches
 * nothing. cleanPath drops empty and . segments and lets .. cancel the segment before it.
 */
#include "util/match.h"

#include <gtest/gtest.h>

namespace vorlik::test {
namespace {

struct MatchCase {
  const char* pattern;
  const char* name;
  bool want;
};

TEST(MatchPattern, WildcardsClassesAndEscapes) {
  const MatchCase cases[] = {
      {"abc", "abc", true},
      {"abc", "abd", false},
      {"abc", "ab", false},
      {"*", "abc", true},
      {"*", "", true},
      {"*c", "abc", true},
      {"a*", "a", true},
      {"a*", "ab/c", false},
      {"a*/b", "abc/b", true},
      {"a*/b", "a/c/b", false},
      {"a*b*c*d*e*/f", "axbxcxdxexxx/f", true},
      {"a*b*c*d*e*/f", "axbxcxdxe/xxx/f", false},
      {"a*b?c*x", "abxbbxdbxebxczzx", true},
      {"a*b?c*x", "abxbbxdbxebxczzy", false},
      {"*x", "xxx", true},
      // "**" is just a star: it never crosses a "/".
      {"**", "a/b", false},
      {"**.js", "app.js", true},
      {"?", "/", false},
      {"a?b", "a/b", false},
      {"a*b", "a/b", false},
      // "?" and classes take one character, not one byte.
      {"a?b", "a\u263Ab", true},
      {"a???b", "a\u263Ab", false},
      {"a[^a]b", "a\u263Ab", true},
      {"[a-\u03B6]*", "\u03B1", true},
      {"ab[c]", "abc", true},
      {"ab[b-d]", "abc", true},
      {"ab[e-g]", "abc", false},
      {"ab[^c]", "abc", false},
      {"ab[^e-g]", "abc", true},
      {"[\\]a]", "]", true},
      {"[x\\-]", "-", true},
      {"[x\\-]", "z", false},
      {"a\\*b", "a*b", true},
      {"a\\*b", "ab", false},
      {".env.*", ".env.local", true},
      {".env.*", ".env", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matchPattern(c.pattern, c.name), c.want) << c.pattern << " vs " << c.name;
  }
}

// Even where the readable prefix already decides, as with "abc[" against "abd", the broken part
// makes the result false.
TEST(MatchPattern, MalformedPatternsMatchNothing) {
  // Each would match something if the broken part were read loosely.
  const MatchCase cases[] = {
      {"[", "[", false},       {"a[", "a", false},      {"a[", "a[", false},
      {"[^", "a", false},      {"[^bc", "a", false},    {"[]", "]", false},
      {"[]a]", "]", false},    {"[-]", "-", false},     {"[x-]", "x", false},
      {"[-x]", "x", false},    {"[a-b-c]", "a", false}, {"\\", "\\", false},
      {"a\\", "a", false},     {"*\\", "ab", false},    {"a*[", "abc", false},
      {"x*/b[", "x/b", false}, {"abc[", "abd", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matchPattern(c.pattern, c.name), c.want) << c.pattern << " vs " << c.name;
  }
}

// For example, abc/def/../../.. climbs one level past the start and gives ... A leading / absorbs
// extra .., so /abc/def/../../.. stays /. Glob characters such as ** are ordinary text here.
TEST(CleanPath, LexicalRules) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},
      {".", "."},
      {"abc", "abc"},
      {"abc/", "abc"},
      {"./build", "build"},
      {"build/", "build"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"abc/./def", "abc/def"},
      {"abc/.", "abc"},
      {"/", "/"},
      {"//abc//", "/abc"},
      {"/./abc/def", "/abc/def"},
      {"..", ".."},
      {"../..", "../.."},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/../..", "."},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"abc/../../././../def", "../../def"},
      {"**/node_modules/", "**/node_modules"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(cleanPath(in), want) << in;
  }
}

}  // namespace
}  // namespace vorlik::test
