/*
 * Checks decoding of a deployment list and the choice of a rollback target from it. decodeReleases
 * keeps the order of the deployments array, skips elements that are not objects and reads members
 * of another type as empty strings. rollbackTarget then picks from that newest-first list, either
 * the named id or the newest usable one before the current release.
 */
#include "apps/releases.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorlik {
namespace {

TEST(DecodeReleases, ReadsTheListNewestFirst) {
  auto got = decodeReleases(
      R"({"deployments":[{"id":"d3","status":"running","image_url":"i:3","created_at":"t3"},)"
      R"({"id":"d2","status":"failed","image_url":"i:2","created_at":"t2","extra":1},)"
      R"(7,{"id":"d1","image_url":null}]})");
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].id, "d3");
  EXPECT_EQ((*got)[1].status, "failed");
  EXPECT_EQ((*got)[2].image, "") << "a member of another type reads as empty";
  // A body with no deployments array, or one that is not JSON, is an error.
  EXPECT_FALSE(decodeReleases(R"({"items":[]})"));
  EXPECT_FALSE(decodeReleases("not json"));
}

TEST(RollbackTarget, TheNewestEarlierOneThatDidNotFailOrTheOneNamed) {
  // d4 is current, d3 failed and d2 has no image, so with no id named the pick falls past both to
  // d1. Naming d3 works only with force.
  std::vector<Release> rs = {{"d4", "running", "i:4", "t4"},
                             {"d3", "failed", "i:3", "t3"},
                             {"d2", "superseded", "", "t2"},
                             {"d1", "superseded", "i:1", "t1"}};
  struct Case {
    std::string id;
    bool force;
    const char* want;  // the release's id, or part of the error
    bool ok;
  } cases[] = {
      {"", false, "d1", true},
      {"d4", false, "d4", true},
      {"d3", false, "failed; pass -force", false},
      {"d3", true, "d3", true},
      {"d2", false, "names no image", false},
      {"d9", false, "no deployment \"d9\"", false},
  };
  for (const Case& c : cases) {
    auto got = rollbackTarget(rs, c.id, c.force);
    ASSERT_EQ(got.has_value(), c.ok) << c.id;
    if (c.ok) {
      EXPECT_EQ(got->id, c.want);
    } else {
      EXPECT_NE(got.error().text().find(c.want), std::string::npos) << got.error().text();
    }
  }
  // A list holding only the current release, or an empty list, offers nothing to roll back to.
  EXPECT_FALSE(rollbackTarget({rs[0]}, "", false)) << "nothing before the current one";
  EXPECT_FALSE(rollbackTarget({}, "", false));
}

}  // namespace
}  // namespace vorlik
