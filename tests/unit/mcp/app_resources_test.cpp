/*
 * Checks that parseAppResourceUri and appResourceUri are inverses for the per-app log and
 * build-log URIs, with the app name percent-encoded in its one path segment. It also checks that
 * malformed or foreign URIs are rejected.
 */
#include "mcp/app_resources.h"

#include <gtest/gtest.h>

#include <string>

namespace vorlik::test {
namespace {

TEST(AppResourceUri, ReadsWhatItWritesAndNothingElse) {
  struct Case {
    std::string uri;
    std::string app;
    AppResourceKind kind;
  } names[] = {
      {"vorlik://apps/web/logs", "web", AppResourceKind::Logs},
      {"vorlik://apps/app_0123/build-log", "app_0123", AppResourceKind::BuildLog},
      {"vorlik://apps/my%20shop/logs", "my shop", AppResourceKind::Logs},
      {"vorlik://apps/a%2Fb/build-log", "a/b", AppResourceKind::BuildLog},
  };
  for (const Case& c : names) {
    SCOPED_TRACE(c.uri);
    auto got = parseAppResourceUri(c.uri);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->app, c.app);
    EXPECT_EQ(got->kind, c.kind);
    // Written back, the URI names the same resource.
    auto again = parseAppResourceUri(appResourceUri(got->app, got->kind));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->app, c.app);
    EXPECT_EQ(again->kind, c.kind);
  }
  // Each one is refused: an empty or two-segment app, a query, an unknown kind, a bad or NUL
  // escape, another scheme, or "app" in place of "apps".
  for (const char* uri :
       {"vorlik://apps//logs", "vorlik://apps/a/b/logs", "vorlik://apps/web/logs?lines=5",
        "vorlik://apps/web/events", "vorlik://apps/%zz/logs", "vorlik://apps/%00/logs",
        "file:///apps/web/logs", "vorlik://app/web/logs"}) {
    EXPECT_FALSE(parseAppResourceUri(uri).has_value()) << uri;
  }
  EXPECT_EQ(appResourceUri("my shop/x", AppResourceKind::Logs), "vorlik://apps/my%20shop%2Fx/logs");
  EXPECT_EQ(buildLogKey("app_1"), "vorlik://apps/app_1/build-log");
}

}  // namespace
}  // namespace vorlik::test
