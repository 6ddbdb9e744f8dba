// Runs killed at random moments while they write the project link or the update cache: the file
// is always whole (the old or the new content, with its mode), and killed writers' temporaries
// do not pile up.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/build_paths.h"
#include "support/fake_control_plane.h"
#include "support/run_vorlik.h"
#include "support/signed_in.h"
#include "support/spawned.h"
#include "util/json.h"

namespace vorlik::test {
namespace {

using ::testing::AnyOf;
using ::testing::Eq;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// Enough runs to land kills before, during and after the write; bounded in time as well. A
// killed run never gets to report to a sanitizer, and the runs that end on their own write their
// reports to /dev/null, so the sanitizer build adds nothing to the kills but slower runs: it
// lands fewer of them, still enough to see both the old and the new file.
#ifdef VORLIK_SANITIZE_BUILD
constexpr int kRuns = 40;
#else
constexpr int kRuns = 100;
#endif
constexpr auto kTimeBudget = 20s;

struct KillTally {
  int runs = 0;
  int killed = 0;
};

// Runs `args` kRuns times (or until the time budget is spent), each killed after a random delay
// of up to a little more than one whole run takes here (measured first, so kills land before,
// during and after the write on a slow machine too); `prepare` runs before each and `check`
// after each with the run's index.
template <typename Prepare, typename Check>
KillTally killRepeatedly(const Sandbox& sb, const std::vector<std::string>& args, Prepare prepare,
                         Check check) {
  const auto env = sb.environment();
  int devnull = ::open("/dev/null", O_WRONLY);
  EXPECT_GE(devnull, 0);
  prepare(0);
  const auto before = std::chrono::steady_clock::now();
  Process whole = spawnVorlik(args, env, sb.work.path(), devnull);
  EXPECT_GT(whole.pid(), 0);
  EXPECT_EQ(whole.wait(), 0) << "an undisturbed run failed";
  const auto wholeRun = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - before);
  std::mt19937 rng(20261216);
  std::uniform_int_distribution<int64_t> delayUs(0, wholeRun.count() * 5 / 4);
  KillTally tally;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRuns && std::chrono::steady_clock::now() - start < kTimeBudget; ++i) {
    prepare(i);
    Process run = spawnVorlik(args, env, sb.work.path(), devnull);
    EXPECT_GT(run.pid(), 0);
    if (run.pid() <= 0) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delayUs(rng)));
    run.signal(SIGKILL);
    int status = run.wait();
    tally.killed += WIFSIGNALED(status) ? 1 : 0;
    ++tally.runs;
    check(i);
    if (::testing::Test::HasFatalFailure()) {
      break;
    }
  }
  ::close(devnull);
  return tally;
}

// The link of a folder deployed by `deploy all`, before and after the run.
constexpr const char* kOldLink = R"({"project_id":"old","app_id":"app_web","name":"old-name"})";
constexpr const char* kNewLink =
    "{\n  \"project_id\": \"default\",\n  \"app_id\": \"app_web\",\n  \"name\": \"web\"\n}";

TEST(KilledWrites, TheProjectLinkIsAlwaysWholeWithItsMode) {
  SignedIn s;
  s.fake.route("POST", "/api/v1/apps/app_web/build", {Reply{200, "{}"}});
  s.sb.work.write(".vorlik-apps", "web\n");
  s.sb.work.write("web/index.html", "<p>web</p>\n");
  const std::string linkDir = s.sb.work.file("web/.vorlik");
  int sawOld = 0;
  int sawNew = 0;
  KillTally t = killRepeatedly(
      s.sb, {"deploy", "all"},
      [&](int i) {
        // Every other run starts from the old link, so the write has something to replace.
        if (i % 2 == 0) {
          s.sb.work.write("web/.vorlik/config.json", kOldLink, 0600);
        }
      },
      [&](int i) {
        std::string link = s.sb.work.read("web/.vorlik/config.json");
        ASSERT_THAT(link, AnyOf(Eq(kOldLink), Eq(kNewLink))) << "after run " << i;
        ASSERT_TRUE(parseJson(link)) << "after run " << i;
        EXPECT_EQ(s.sb.work.mode("web/.vorlik/config.json"), 0600u);
        sawOld += link == kOldLink ? 1 : 0;
        sawNew += link == kNewLink ? 1 : 0;
        EXPECT_LE(namesIn(linkDir, ".config.json.tmp-").size(), 2u) << "after run " << i;
      });
  EXPECT_GT(t.killed, 0);
  EXPECT_GT(sawOld, 0);
  EXPECT_GT(sawNew, 0);
  // A run that finishes writes the new link and clears what the killed ones left.
  s.sb.work.write("web/.vorlik/config.json", kOldLink, 0600);
  RunResult r = s.sb.run({"deploy", "all"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(s.sb.work.read("web/.vorlik/config.json"), kNewLink);
  EXPECT_THAT(namesIn(linkDir, ".config.json.tmp-"), IsEmpty());
  std::printf("[   INFO   ] project link: %d runs, %d killed, old %d, new %d\n", t.runs, t.killed,
              sawOld, sawNew);
}

TEST(KilledWrites, TheUpdateCacheIsAlwaysWholeWithItsMode) {
  if (developmentBuild()) {
    GTEST_SKIP() << "a development build never checks";
  }
  SignedIn s;
  s.sb.unsetEnv("VORLIK_SKIP_UPDATE_CHECK");
  s.sb.setEnv("VORLIK_REGISTRY_URL", s.fake.url() + "/vorlik-cli/latest");
  s.fake.route("GET", "/vorlik-cli/latest", {Reply{200, R"({"version":"0.0.2"})"}});
  s.fake.route("GET", "/api/v1/regions", {Reply{200, R"({"regions":[]})"}});
  // A stale entry, so every run asks the registry and writes the cache again.
  const std::string stale =
      R"({"latest":"0.0.1","checked_at":)" + std::to_string(std::time(nullptr) - 3600) + "}";
  const std::string vorlikDir = s.sb.home.file(".vorlik");
  int sawOld = 0;
  int sawNew = 0;
  KillTally t = killRepeatedly(
      s.sb, {"regions", "list"},
      [&](int) { s.sb.home.write(".vorlik/update-check.json", stale, 0644); },
      [&](int i) {
        std::string text = s.sb.home.read(".vorlik/update-check.json");
        auto doc = parseJson(text);
        ASSERT_TRUE(doc && doc->is_object()) << "after run " << i << ": " << text;
        if (text == stale) {
          ++sawOld;
        } else {
          ASSERT_EQ((*doc)["latest"], "0.0.2") << "after run " << i;
          ASSERT_TRUE((*doc)["checked_at"].is_number_integer()) << "after run " << i;
          ++sawNew;
        }
        EXPECT_EQ(s.sb.home.mode(".vorlik/update-check.json"), 0644u);
        EXPECT_LE(namesIn(vorlikDir, ".update-check.json.tmp-").size(), 2u) << "after run " << i;
      });
  EXPECT_GT(t.killed, 0);
  EXPECT_GT(sawOld, 0);
  EXPECT_GT(sawNew, 0);
  std::printf("[   INFO   ] update cache: %d runs, %d killed, old %d, new %d\n", t.runs, t.killed,
              sawOld, sawNew);
}

}  // namespace
}  // namespace vorlik::test
