// Every exchange the program makes, answered badly in every way a control plane or registry can
// misbehave: the command ends with a one-line error or its documented fallback, never with a
// crash, a hang or a changed file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/fake_control_plane.h"
#include "support/run_vorlik.h"
#include "support/signed_in.h"
#include "util/json.h"

namespace vorlik::test {
namespace {

using namespace std::chrono_literals;

// Path -> mode and content of every file under `root`.
std::map<std::string, std::string> snapshot(const std::string& root) {
  std::map<std::string, std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    struct stat st {};
    if (::lstat(e.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      continue;
    }
    std::ifstream in(e.path(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    files[e.path().string()] = std::to_string(st.st_mode & 07777) + ":" + text.str();
  }
  return files;
}

// The error part of standard error, without the "next:" remedy that may follow it.
std::string withoutRemedy(const std::string& err) {
  size_t next = err.find("\n\nnext: ");
  return next == std::string::npos ? err : err.substr(0, next + 1);
}

// How the answer goes wrong.
enum class Bad {
  Html,         // a proxy's error page, status 200
  HtmlError,    // a proxy's error page, status 502
  BadUtf8,      // JSON whose strings are not UTF-8
  WrongTypes,   // an object whose members have the wrong types
  WrongRoot,    // an array where an object belongs
  OutOfRange,   // numbers beyond every integer and double
  DeepNesting,  // 100,000 levels of arrays
  CutShort,     // fewer bytes than announced
  Reset,        // the connection reset mid-body
  Stall,        // nothing arrives at all (stall limit 1 s)
};

struct BadAnswer {
  Bad kind;
  const char* name;
  // Whether a command may still succeed on it (printing it raw, or falling back).
  bool mayPass;
};

const std::vector<BadAnswer>& badAnswers() {
  static const std::vector<BadAnswer> all{
      {Bad::Html, "HTML page", true},
      {Bad::HtmlError, "HTML error page", false},
      {Bad::BadUtf8, "invalid UTF-8", true},
      {Bad::WrongTypes, "wrong member types", true},
      {Bad::WrongRoot, "array for an object", true},
      {Bad::OutOfRange, "numbers out of range", true},
      {Bad::DeepNesting, "100,000 levels of nesting", true},
      {Bad::CutShort, "body cut short", false},
      {Bad::Reset, "connection reset", false},
      {Bad::Stall, "no answer at all", false},
  };
  return all;
}

Reply replyFor(Bad kind) {
  switch (kind) {
    case Bad::Html:
      return Reply{200, "<html><head><title>Sign in</title></head><body>portal</body></html>",
                   "text/html"};
    case Bad::HtmlError:
      return Reply{502,
                   "<html><head><title>502 Bad Gateway</title></head>\n<body>nginx</body>\n</html>",
                   "text/html"};
    case Bad::BadUtf8:
      return Reply{200,
                   "{\"id\":\"app_\xff\xfe\",\"name\":\"\xc3\x28\",\"email\":\"\xed\xa0\x80\","
                   "\"logs\":\"\xff\\n\",\"version\":\"\xff\",\"url\":\"http://\xff\","
                   "\"apps\":[{\"id\":\"\xff\",\"name\":\"\xc0\xaf\"}]}"};
    case Bad::WrongTypes:
      return Reply{200, R"({"apps":{"a":1},"databases":"x","domains":{},"id":7,"name":["x"],)"
                        R"("env":"nope","port":"80","replicas":{},"logs":5,"url":[],"version":3,)"
                        R"("email":{},"device_code":1,"interval":"x","status":false})"};
    case Bad::WrongRoot:
      return Reply{200, R"([1,"two",null,{"id":[]},[[]]])"};
    case Bad::OutOfRange:
      return Reply{200,
                   R"({"id":"app_1","name":"web","port":1e400,"replicas":99999999999999999999999,)"
                   R"("interval":-1e309,"expires_in":123456789012345678901234567890,)"
                   R"("apps":[{"id":"a","port":-99999999999999999999999999}]})"};
    case Bad::DeepNesting:
      return Reply{200, std::string(100000, '[') + std::string(100000, ']')};
    case Bad::CutShort:
      return Reply::truncated(200, R"({"id":"app_1","name":"web","apps":[{"id":"app_1"}]})", 12);
    case Bad::Reset: {
      Reply r = Reply::rawBytes(
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n"
          "{\"id\":\"app_1\",\"apps\":[");
      r.reset = true;
      return r;
    }
    case Bad::Stall:
      return Reply::delayed(std::chrono::minutes(2), Reply{200, "{}"});
  }
  return Reply{};
}

// One exchange: the command that makes it and the request that gets the bad answer.
struct Exchange {
  const char* name;
  std::vector<std::string> args;
  const char* method;
  const char* path;
  // Good answers the command needs before or after the exchange under test.
  std::vector<std::pair<std::string, std::string>> good{};
  // The command ends successfully whatever this exchange answers (the update check).
  bool fallsBack = false;
  // The command reports its steps on standard output before the exchange (deploy).
  bool printsSteps = false;
};

constexpr const char* kApp = R"({"id":"app_1","name":"web","port":8080,"replicas":1,"env":{}})";

const std::vector<Exchange>& exchanges() {
  static const std::vector<Exchange> all{
      {"whoami", {"whoami"}, "GET", "/api/v1/auth/me"},
      {"apps list", {"apps", "list"}, "GET", "/api/v1/apps"},
      {"apps get", {"apps", "get", "app_1"}, "GET", "/api/v1/apps/app_1"},
      {"apps create", {"apps", "create", "name=web"}, "POST", "/api/v1/apps"},
      {"api", {"api", "GET", "/api/v1/plans"}, "GET", "/api/v1/plans"},
      {"env", {"env"}, "GET", "/api/v1/apps/app_1"},
      {"scale",
       {"scale", "2"},
       "PATCH",
       "/api/v1/apps/app_1",
       {{"POST", "/api/v1/apps/app_1/deploy"}}},
      {"redeploy", {"redeploy"}, "POST", "/api/v1/apps/app_1/deploy"},
      {"logs", {"logs"}, "GET", "/api/v1/apps/app_1/logs"},
      {"domain list", {"domain", "list"}, "GET", "/api/v1/apps/app_1/domains"},
      {"db env", {"db", "env"}, "GET", "/api/v1/databases"},
      {"deploy upload", {"deploy", "all"}, "POST", "/api/v1/apps/app_1/build", {}, false, true},
      {"device sign-in", {"login", "-device"}, "POST", "/api/v1/auth/device/code"},
      {"update check",
       {"regions", "list"},
       "GET",
       "/vorlik-cli/latest",
       {{"GET", "/api/v1/regions"}},
       true},
  };
  return all;
}

class BadAnswers : public ::testing::TestWithParam<size_t> {};

// A linked folder signed in to the fake, with `ex` answered by `reply` and the rest well.
RunResult runAgainst(const Exchange& ex, const Reply& reply, SignedIn& s) {
  s.sb.work.write(".vorlik-apps", ".\n");
  s.sb.work.write("Dockerfile", "FROM scratch\nEXPOSE 8080\n");
  s.sb.setEnv("VORLIK_HTTP_STALL_SECONDS", "1");
  if (std::string_view(ex.path) == "/vorlik-cli/latest") {
    s.sb.unsetEnv("VORLIK_SKIP_UPDATE_CHECK");
    s.sb.setEnv("VORLIK_REGISTRY_URL", s.fake.url() + ex.path);
  }
  // Asked only when the exchange under test lets the command go on.
  for (const auto& [method, path] : ex.good) {
    s.fake.route(method, path, {Reply{200, path == "/api/v1/regions" ? R"({"regions":[]})" : kApp}},
                 Asked::Maybe);
  }
  s.fake.route(ex.method, ex.path, {reply});
  return s.sb.run(ex.args, {.timeout = 30s});
}

// Asserts the ending every bad answer must have; `what` names the row.
void expectCleanEnd(const RunResult& r, const BadAnswer& bad, const Exchange& ex,
                    const std::map<std::string, std::string>& before,
                    const std::map<std::string, std::string>& after, const std::string& what) {
  EXPECT_FALSE(r.timedOut) << what << r;
  EXPECT_EQ(r.signal, 0) << what << r;
  if (ex.fallsBack) {
    EXPECT_EQ(r.exitCode, 0) << what << r;
    EXPECT_EQ(r.err, "") << what << r;
    // The regions list the command went on to print: empty.
    EXPECT_EQ(r.out, "(none)\n") << what << r;
  } else if (bad.mayPass && r.exitCode == 0) {
    // Printed as an answer: whole lines on standard output, nothing on standard error.
    EXPECT_FALSE(r.out.empty()) << what << r;
    EXPECT_TRUE(r.out.ends_with("\n")) << what << r;
    EXPECT_EQ(r.err, "") << what << r;
  } else {
    // Nothing of a failed exchange is printed as if it were a result.
    if (!ex.printsSteps) {
      EXPECT_EQ(r.out, "") << what << r;
    }
    EXPECT_THAT(r.exitCode, ::testing::AnyOf(1, 3)) << what << r;
    std::string error = withoutRemedy(r.err);
    EXPECT_FALSE(error.empty()) << what << r;
    EXPECT_EQ(std::count(error.begin(), error.end(), '\n'), 1) << what << r;
  }
  EXPECT_EQ(before, after) << what << ": a file changed";
}

TEST_P(BadAnswers, EndWithOneLineOrTheFallback) {
  const Exchange& ex = exchanges()[GetParam()];
  for (const BadAnswer& bad : badAnswers()) {
    SignedIn s;
    s.sb.work.write(".vorlik/config.json",
                    R"({"project_id":"proj_1","app_id":"app_1","name":"web"})", 0600);
    auto before = snapshot(s.sb.home.path());
    auto beforeWork = snapshot(s.sb.work.path());
    RunResult r = runAgainst(ex, replyFor(bad.kind), s);
    std::string what = std::string(ex.name) + " / " + bad.name + "\n";
    auto afterWork = snapshot(s.sb.work.path());
    // The test itself writes the list and Dockerfile: compare the link only, which every run
    // leaves as it was but a deploy whose upload was taken, which rewrites it for the same app
    // in the project deploy all resolved: "default" without the -project option.
    std::string link = s.sb.work.file(".vorlik/config.json");
    if (r.exitCode != 0 || !ex.printsSteps) {
      EXPECT_EQ(beforeWork[link], afterWork[link]) << what << "the project link changed";
    } else {
      auto doc = parseJson(s.sb.work.read(".vorlik/config.json"));
      ASSERT_TRUE(doc && doc->is_object()) << what << afterWork[link];
      EXPECT_EQ((*doc)["app_id"], "app_1") << what << afterWork[link];
      EXPECT_EQ((*doc)["project_id"], "default") << what << afterWork[link];
    }
    expectCleanEnd(r, bad, ex, before, snapshot(s.sb.home.path()), what);
  }
}

std::string exchangeName(const ::testing::TestParamInfo<size_t>& info) {
  std::string name = exchanges()[info.param].name;
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) {
      c = '_';
    }
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(EveryExchange, BadAnswers, ::testing::Range(size_t{0}, exchanges().size()),
                         exchangeName);

// A 50 MB answer, once: a body far larger than any real one ends as an answer or a one-line
// error, without running out of memory or time.
TEST(BadAnswers50MB, AHugeAnswerEndsCleanly) {
  for (int status : {200, 500}) {
    SignedIn s;
    std::string huge = R"({"apps":[{"id":"app_1","name":")" + std::string(50 << 20, 'x') + "\"}]}";
    s.fake.route("GET", "/api/v1/apps", {Reply{status, huge}});
    auto before = snapshot(s.sb.home.path());
    RunResult r = s.sb.run({"apps", "list"}, {.timeout = 60s});
    EXPECT_FALSE(r.timedOut) << r.failure;
    EXPECT_EQ(r.signal, 0);
    if (status == 200) {
      EXPECT_EQ(r.exitCode, 0) << r.err;
      EXPECT_GT(r.out.size(), size_t{50} << 20);
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_EQ(r.err, "GET /api/v1/apps: Internal Server Error\n");
    }
    EXPECT_EQ(before, snapshot(s.sb.home.path()));
  }
}

}  // namespace
}  // namespace vorlik::test
