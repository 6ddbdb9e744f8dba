// `vorlik releases` and `vorlik rollback` end to end against the fake control plane.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_control_plane.h"
#include "support/run_vorlik.h"
#include "support/signed_in.h"

namespace vorlik::test {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Newest first: dep_3 is running, dep_2 failed and dep_1 was superseded. The rollback test relies
// on this order to skip dep_2 and land on dep_1.
constexpr const char* kReleases =
    R"({"deployments":[)"
    R"({"id":"dep_3","status":"running","image_url":"reg/web:3","created_at":"2026-12-03"},)"
    R"({"id":"dep_2","status":"failed","image_url":"reg/web:2","created_at":"2026-12-02"},)"
    R"({"id":"dep_1","status":"superseded","image_url":"reg/web:1","created_at":"2026-12-01"}]})";

struct Releases : ::testing::Test {
  SignedIn s;
  Releases() { s.sb.work.write(".vorlik/config.json", R"({"app_id":"app_1"})"); }
  // Routes only the list, so any PATCH or deploy a case sends meets no route and is still
  // recorded.
  void listed() { s.fake.route("GET", "/api/v1/apps/app_1/deployments", {Reply{200, kReleases}}); }
};

TEST_F(Releases, ListedNewestFirstWithTheCurrentMarked) {
  listed();
  RunResult r = s.sb.run({"releases"});
  ASSERT_EQ(r.exitCode, 0) << r;
  // Columns are padded to the widest cell plus two spaces, and only the running deployment carries
  // "(current)".
  EXPECT_EQ(r.out,
            "ID     STATUS      IMAGE      CREATED\n"
            "dep_3  running     reg/web:3  2026-12-03  (current)\n"
            "dep_2  failed      reg/web:2  2026-12-02\n"
            "dep_1  superseded  reg/web:1  2026-12-01\n");
  // "deployments" is the same command as "releases"; under -json the body comes back verbatim with
  // one newline added.
  RunResult alias = s.sb.run({"-json", "deployments"});
  ASSERT_EQ(alias.exitCode, 0) << alias;
  std::string asCame = kReleases;
  asCame += '\n';
  EXPECT_EQ(alias.out, asCame);
}

TEST_F(Releases, RollbackPointsTheAppAtTheImageThenRollsOut) {
  listed();
  s.fake.route("PATCH", "/api/v1/apps/app_1", {Reply{200, "{}"}});
  s.fake.route("POST", "/api/v1/apps/app_1/deploy", {Reply{200, "{}"}});
  // The failed dep_2 is passed over; -detach returns once the rollout is asked for.
  RunResult r = s.sb.run({"-y", "rollback", "-detach"});
  ASSERT_EQ(r.exitCode, 0) << r;
  // With no ID given, the target is the newest deployment older than the current one that did not
  // fail: dep_3 is current, dep_2 failed, so dep_1 is chosen.
  EXPECT_THAT(r.out, HasSubstr("Roll back app_1 from reg/web:3 to reg/web:1 (deployment dep_1, "
                               "created 2026-12-01)\n"));
  auto sent = s.fake.requestsTo("PATCH", "/api/v1/apps/app_1");
  ASSERT_EQ(sent.size(), 1u);
  // The app is pointed at the old image with one PATCH carrying only image_url, then a single
  // deploy request starts the rollout.
  EXPECT_EQ(sent[0].body, R"({"image_url":"reg/web:1"})");
  EXPECT_EQ(s.fake.requestsTo("POST", "/api/v1/apps/app_1/deploy").size(), 1u);
}

TEST_F(Releases, RefusalsSendNothingButTheList) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"rollback"}, "rollback needs confirmation: pass -y to roll back; nothing was changed\n"},
      {{"-y", "rollback", "dep_2"},
       "deployment \"dep_2\" failed; pass -force to roll back to it all the same\n"},
      {{"-y", "rollback", "dep_9"},
       "no deployment \"dep_9\" for this app (see `vorlik releases`)\n"},
  };
  for (const Case& c : cases) {
    // Routes and recorded requests are reset for each case, so the count below covers this run
    // alone.
    listed();
    s.fake.clearRequests();
    RunResult r = s.sb.run(c.args);
    EXPECT_EQ(r.exitCode, 1) << r;
    EXPECT_EQ(r.err, c.err);
    EXPECT_THAT(s.fake.requestsTo("PATCH", "/api/v1/apps/app_1"), IsEmpty());
    // The list is fetched even before the missing -y is reported, and nothing else is sent.
    EXPECT_EQ(s.fake.requests().size(), 1u) << "only the list was read";
  }
  // Two IDs is a usage error with exit code 1.
  RunResult usage = s.sb.run({"rollback", "a", "b"});
  EXPECT_EQ(usage.exitCode, 1);
  EXPECT_THAT(usage.err, HasSubstr("usage: vorlik rollback [ID]"));
}

}  // namespace
}  // namespace vorlik::test
