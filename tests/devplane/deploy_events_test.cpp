// `vorlik deploy -events` against the real devplane: the stream a script reads, in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "harness.h"
#include "support/run_vorlik.h"

namespace vorlik::test {
namespace {

TEST(DeployEventsAgainstDevplane, TheExampleGivesEveryKindOfEventInOrder) {
  TempDir tmp;
  DevplaneProcess plane{tmp.file("data")};
  Sandbox sb;
  sb.signIn(plane.url, plane.token, "proj_default");
  std::filesystem::copy(std::string(sourceDir()) + "/examples/hello", sb.work.file("hello"),
                        std::filesystem::copy_options::recursive);

  RunResult r = sb.run({"deploy", "-events", "-strict"},
                       {.cwd = "hello", .timeout = std::chrono::seconds(120)});
  ASSERT_EQ(r.exitCode, 0) << r;

  // Every line is an event; the first time each kind shows up, in the order a deploy goes.
  std::vector<std::string> firsts;
  std::vector<Json> events;
  size_t start = 0;
  while (start < r.out.size()) {
    size_t nl = r.out.find('\n', start);
    ASSERT_NE(nl, std::string::npos) << "unterminated line in " << r.out;
    auto ev = parseJson(std::string_view(r.out).substr(start, nl - start));
    ASSERT_TRUE(ev && ev->is_object()) << r.out.substr(start, nl - start);
    events.push_back(*ev);
    std::string type = (*ev)["type"];
    if (std::find(firsts.begin(), firsts.end(), type) == firsts.end()) {
      firsts.push_back(type);
    }
    start = nl + 1;
  }
  std::vector<std::string> wanted = {"step", "upload", "build_log", "url", "result"};
  std::vector<std::string> seen;
  for (const std::string& type : firsts) {
    if (std::find(wanted.begin(), wanted.end(), type) != wanted.end()) {
      seen.push_back(type);
    }
  }
  EXPECT_EQ(seen, wanted) << r.out;
  ASSERT_FALSE(events.empty());
  const Json& result = events.back();
  EXPECT_EQ(result["type"], "result");
  EXPECT_EQ(result["outcome"], "live");
  EXPECT_EQ(result["ok"], true);
  EXPECT_EQ(result["exit_code"], 0);
  EXPECT_EQ(result["url"], plane.appUrl("hello"));
  // The person's report went to standard error.
  EXPECT_NE(r.err.find("[7/10] Upload"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace vorlik::test
