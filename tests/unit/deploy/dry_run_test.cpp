// A dry run of the build-context and upload-size checks: the files they would write are named,
// and the project folder is left exactly as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "deploy/ignore.h"
#include "deploy/stack.h"
#include "support/temp_dir.h"

namespace vorlik::test {
namespace {

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(DryRun, NamesWhatTheChecksWouldWriteAndWritesNothing) {
  struct Case {
    std::string name;
    bool dryRun;
    std::vector<std::string> wrote;
    std::vector<std::string> after;
  } cases[] = {
      {"dry run", true, {"Dockerfile", ".dockerignore"}, {"node_modules", "package.json"}},
      {"real run",
       false,
       {"Dockerfile", ".dockerignore"},
       {".dockerignore", "Dockerfile", "node_modules", "package.json"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write("package.json", "{}");
    dir.write("node_modules/left-pad/index.js", std::string(4096, 'x'));
    ProjectConfig cfg;
    Preflight p{.root = dir.path(), .cfg = cfg, .dryRun = c.dryRun};

    auto built = settleBuildContext(p);
    ASSERT_TRUE(built) << built.error().text();
    EXPECT_EQ(*built, BuildContextOutcome::Wrote);
    EXPECT_EQ(p.stack, "node");
    EXPECT_EQ(p.dockerfile, dockerfileFor("node").text);

    auto ignored = settleIgnoreRules(p);
    ASSERT_TRUE(ignored) << ignored.error().text();
    EXPECT_EQ(ignored->found, std::vector<std::string>{"node_modules"});
    // The size under the rules it would write, measured without writing them.
    if (c.dryRun) {
      // Only package.json: no Dockerfile or .dockerignore was written to count.
      EXPECT_EQ(ignored->after, 2u);
    }

    EXPECT_EQ(p.wrote, c.wrote);
    EXPECT_EQ(entries(dir.path()), c.after);
  }
}

}  // namespace
}  // namespace vorlik::test
