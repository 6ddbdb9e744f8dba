/*
 * Checks the URL helpers through input-to-output tables, with each input printed when a case
 * fails. One group covers escaping: form-style query escaping, path-segment escaping and the
 * stricter userinfo escaping. Another covers reading and comparing: decoding a query into ordered
 * pairs, whole-string comparison, and refusing path segments a server would collapse. The last
 * tests sort URLs by host and scheme: whether plain http leaves the machine, and the normalized
 * origin.
 */
#include "util/url.h"

#include <gtest/gtest.h>

namespace vorlik::test {
namespace {

// Letters, digits and "-_.~" stay as they are, a space becomes '+', and every other byte becomes
// %XX with uppercase hex. A UTF-8 character is encoded one byte at a time, so "é" (C3 A9) becomes
// "%C3%A9".
TEST(QueryEscape, KeepsUnreservedMakesASpacePlusAndEncodesTheRest) {
  EXPECT_EQ(queryEscape("http://127.0.0.1:5/callback"), "http%3A%2F%2F127.0.0.1%3A5%2Fcallback");
  EXPECT_EQ(queryEscape("Jane's Mac & co~_-."), "Jane%27s+Mac+%26+co~_-.");
  EXPECT_EQ(queryEscape("\xc3\xa9"), "%C3%A9");
}

// Pairs come back in input order, and repeated keys stay as separate pairs. '+' decodes to a
// space. A pair with a bad or cut-off escape, or with a ';' in it, is dropped without touching its
// neighbours. Empty pieces between '&' are skipped. A bare key gets an empty value. Only the first
// '=' splits, so "k=v=w" gives the value "v=w".
TEST(ParseQuery, DecodesAFormAndKeepsOrder) {
  using P = std::vector<std::pair<std::string, std::string>>;
  struct {
    const char* raw;
    P want;
  } cases[] = {
      {"", {}},
      {"a=1&b=2&a=3", {{"a", "1"}, {"b", "2"}, {"a", "3"}}},
      {"t=a+b%20c%2B", {{"t", "a b c+"}}},
      {"flag&x=", {{"flag", ""}, {"x", ""}}},
      {"bad=%zz&ok=1", {{"ok", "1"}}},
      {"semi=1;2&ok=2", {{"ok", "2"}}},
      {"&&k=v&", {{"k", "v"}}},
      {"cut=%4", {}},
      {"k=v=w", {{"k", "v=w"}}},
  };
  for (auto& c : cases) {
    EXPECT_EQ(parseQuery(c.raw), c.want) << c.raw;
  }
}

// Strings of different length are unequal even when one is a prefix of the other. Two empty
// strings are equal.
TEST(ConstantTimeEqual, ComparesWholeStrings) {
  EXPECT_TRUE(constantTimeEqual("abc", "abc"));
  EXPECT_TRUE(constantTimeEqual("", ""));
  EXPECT_FALSE(constantTimeEqual("abc", "abd"));
  EXPECT_FALSE(constantTimeEqual("ab", "abc"));
  EXPECT_FALSE(constantTimeEqual("abcd", "abc"));
  EXPECT_FALSE(constantTimeEqual("", "abc"));
}

// Unreserved characters and the sub-delimiters "!$&'()*+,;=" are kept. '/', '?', '#', '%', ':',
// '@', space and non-ASCII bytes are encoded. As a result "../../admin/x" stays one segment with
// no slashes left in it.
TEST(EscapePathSegment, KeepsUnreservedAndSubDelimitersEncodesTheRest) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"app_1", "app_1"},
      {"db_x", "db_x"},
      {"shop.example.com", "shop.example.com"},
      {"A-Z.a_z~09", "A-Z.a_z~09"},
      {"!$&'()*+,;=", "!$&'()*+,;="},
      {"a/b", "a%2Fb"},
      {"a?b", "a%3Fb"},
      {"a#b", "a%23b"},
      {"100%", "100%25"},
      {"a b", "a%20b"},
      {"../../admin/x", "..%2F..%2Fadmin%2Fx"},
      {"user@host:5", "user%40host%3A5"},
      {"é", "%C3%A9"},
      {"\x7f\x01", "%7F%01"},
      {"[x]\"<>\\^`{|}", "%5Bx%5D%22%3C%3E%5C%5E%60%7B%7C%7D"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escapePathSegment(c.in), c.want) << c.in;
  }
}

// Stricter than the path-segment rule: sub-delimiters such as '+', '=', '&' and '!' are encoded as
// well. This means a password holding ':' or '@' cannot split the userinfo.
TEST(EscapeUserinfo, OnlyUnreservedCharactersStay) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"app_user-1.x~", "app_user-1.x~"},
      {"p@ss:w/rd", "p%40ss%3Aw%2Frd"},
      {"50% off", "50%25%20off"},
      {"a+b=c&d!", "a%2Bb%3Dc%26d%21"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escapeUserinfo(c.in), c.want) << c.in;
  }
}

// The empty name, "." and ".." are refused with a message that quotes the name, because a server
// would fold them into another path.
TEST(PathSegment, RefusesWhatAServerWouldFoldAway) {
  for (const char* bad : {"", ".", ".."}) {
    auto seg = pathSegment(bad);
    ASSERT_FALSE(seg.has_value()) << bad;
    EXPECT_EQ(seg.error().text(),
              std::string("invalid identifier \"") + bad + "\" — it would address another path");
  }
  // Only those three exact names are refused. "..." and ".a" pass as they are. "%2e%2e" has its
  // '%' escaped, so a server that decodes once reads the text "%2e%2e", not "..".
  for (auto [in, want] : {std::pair{"...", "..."}, std::pair{".a", ".a"}, std::pair{"./", ".%2F"},
                          std::pair{"%2e%2e", "%252e%252e"}}) {
    auto seg = pathSegment(in);
    ASSERT_TRUE(seg.has_value()) << in;
    EXPECT_EQ(*seg, want);
  }
}

}  // namespace
// The result is true only for the http scheme, in any case, whose host is not loopback. Loopback
// here means localhost (also with a trailing dot), any *.localhost, a 127.x.x.x literal, or [::1].
// The host is compared as a whole, so "localhost.evil.com" and "127.example.com" count as remote.
// Userinfo is skipped before the host is read.
TEST(IsPlainRemoteHTTP, OnlyUnencryptedTrafficLeavingThisMachine) {
  struct {
    const char* url;
    bool want;
  } cases[] = {
      {"http://api.example.com", true},
      {"http://api.example.com:8080/v1", true},
      {"HTTP://Example.COM", true},
      {"http://10.1.2.3", true},
      {"http://user:pw@api.example.com", true},
      {"http://localhost.evil.com", true},
      {"http://127.example.com", true},
      {"http://[2001:db8::1]:80", true},
      {"http://localhost", false},
      {"http://LOCALHOST:8080/", false},
      {"http://localhost.", false},
      {"http://app.localhost:3000", false},
      {"http://127.0.0.1:8080", false},
      {"http://127.1.2.3", false},
      {"http://[::1]:8080", false},
      {"http://user@127.0.0.1", false},
      {"https://api.example.com", false},
      {"ftp://api.example.com", false},
      {"", false},
      {"http:/", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isPlainRemoteHTTP(c.url), c.want) << c.url;
  }
}

// The scheme and host are lowercased and the port is always written out, using 80 or 443 when
// absent. Everything up to the last '@' is stripped, as are the path, query and fragment. IPv6
// brackets are kept. Any scheme other than http or https, and any relative URL, gives "".
TEST(UrlOrigin, SchemeHostAndPortWithTheDefaultWrittenOut) {
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"http://cp.test/api/v1/apps", "http://cp.test:80"},
      {"HTTPS://CP.Test", "https://cp.test:443"},
      {"https://cp.test:443/x", "https://cp.test:443"},
      {"http://cp.test:8080?q=1", "http://cp.test:8080"},
      {"http://user:pw@cp.test:8080/", "http://cp.test:8080"},
      {"http://a@b@cp.test#frag", "http://cp.test:80"},
      {"http://[::1]:9000/x", "http://[::1]:9000"},
      {"http://[::1]/x", "http://[::1]:80"},
      {"ftp://cp.test", ""},
      {"/relative", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(urlOrigin(c.url), c.want) << c.url;
  }
}

}  // namespace vorlik::test
