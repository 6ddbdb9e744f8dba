// Start-up, the token and both ways of signing in, against the real devplane process.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <regex>

#include "auth/browser_login.h"
#include "auth/loopback_server.h"
#include "harness.h"
#include "support/run_vorlik.h"
#include "support/tools.h"
#include "support/unprivileged.h"
#include "util/url.h"

namespace vorlik::test {
namespace {

// Returns the permission bits together with the setuid, setgid and sticky bits, so a folder set to
// 01777 reads back as 01777. When stat fails the result is 0, which equals no mode these tests
// expect.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Looks only after the first '?', so a URL without one yields "", and the first pair with the key
// wins. An absent key and an empty value both give "", which is why hasQueryKey exists for checks
// that a key is missing.
std::string queryValue(const std::string& url, const std::string& key) {
  size_t q = url.find('?');
  if (q == std::string::npos) {
    return "";
  }
  for (auto& [k, v] : parseQuery(url.substr(q + 1))) {
    if (k == key) {
      return v;
    }
  }
  return "";
}

// Same scan as queryValue, but tells an absent key from one that is present with an empty value.
bool hasQueryKey(const std::string& url, const std::string& key) {
  size_t q = url.find('?');
  if (q == std::string::npos) {
    return false;
  }
  for (auto& [k, v] : parseQuery(url.substr(q + 1))) {
    if (k == key) {
      return true;
    }
  }
  return false;
}

// A program's loopback listener, as `vorlik login` opens for its callback: 127.0.0.1 at a free
// port, and ::1 at the same port where the machine has IPv6.
class Listener {
 public:
  // Binding the IPv4 socket to port 0 lets the kernel pick a free port, which getsockname then
  // reads back. The IPv6 socket is bound to that same number afterwards, so both families answer
  // on one port.
  Listener() {
    v4_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(v4_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(v4_, 4), 0);
    ::getsockname(v4_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    v6_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 b{};
    b.sin6_family = AF_INET6;
    b.sin6_addr = in6addr_loopback;
    b.sin6_port = htons(static_cast<uint16_t>(port));
    // hasV6 stays false when no IPv6 socket can be made or ::1 cannot take the same port. Tests
    // then leave out their [::1] case instead of failing.
    hasV6 = v6_ >= 0 && ::bind(v6_, reinterpret_cast<sockaddr*>(&b), sizeof b) == 0 &&
            ::listen(v6_, 4) == 0;
  }
  // Both descriptors are closed here, so the port is released when the Listener goes out of scope.
  // Copying is deleted so that two objects never close the same descriptors.
  ~Listener() {
    ::close(v4_);
    ::close(v6_);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // "http://127.0.0.1:<port>/callback", or with another host.
  std::string callback(const std::string& host = "127.0.0.1") const {
    // The host goes in verbatim, so an IPv6 host must already carry its brackets.
    return "http://" + host + ":" + std::to_string(port) + "/callback";
  }

  int port = 0;
  bool hasV6 = false;

 private:
  int v4_ = -1;
  int v6_ = -1;
};

// A loopback port nobody listens on.
int closedPort() {
  // The listener is destroyed on return, so the port it was given has just been released and
  // nothing in this test listens on it.
  Listener gone;
  return gone.port;
}

TEST(DevplaneStart, PrintsExportLinesFirstThenOneLinePerRequest) {
  TempDir tmp;
  DevplaneProcess plane(tmp.file("data"));
  ASSERT_EQ(plane.exportLines.size(), 5u);
  EXPECT_TRUE(std::regex_match(plane.exportLines[0],
                               std::regex(R"(VORLIK_API_URL=http://127\.0\.0\.1:\d+)")))
      << plane.exportLines[0];
  EXPECT_EQ(plane.consoleUrl, plane.url);
  EXPECT_TRUE(std::regex_match(plane.exportLines[2], std::regex(R"(VORLIK_API_TOKEN=\w{20,})")))
      << plane.exportLines[2];
  EXPECT_NE(plane.port, 0);
  EXPECT_TRUE(std::regex_match(
      plane.exportLines[3],
      std::regex(R"(VORLIK_DEVPLANE_LOGIN=http://127\.0\.0\.1:\d+/login\?secret=[0-9a-f]{32})")))
      << plane.exportLines[3];
  EXPECT_EQ(plane.exportLines[4], "VORLIK_DEVPLANE_ENGINE=played");

  // The token is kept where only its owner can read it, in a private folder.
  EXPECT_EQ(modeOf(plane.dataDir()), 0700u);
  EXPECT_EQ(modeOf(plane.dataDir() + "/token"), 0600u);
  EXPECT_EQ(modeOf(plane.dataDir() + "/devplane.db"), 0600u);
  // The token file holds exactly the token followed by one newline.
  EXPECT_EQ(tmp.read("data/token"), plane.token + "\n");

  auto c = plane.client();
  ASSERT_EQ(c.Get("/api/v1/apps")->status, 200);
  // anonymous() sends no token, so the same process answers 401 here beside the 200 above, and
  // both requests must then appear in the log.
  ASSERT_EQ(plane.anonymous().Get("/api/v1/regions")->status, 401);
  // The log is read again and again through eventually until both request lines show up, each with
  // its method, path and status.
  EXPECT_TRUE(eventually([&] {
    std::string log = plane.log();
    return log.find(" GET /api/v1/apps 200\n") != std::string::npos &&
           log.find(" GET /api/v1/regions 401\n") != std::string::npos;
  })) << plane.log();
  // The token must never reach the log, not even for the authorised request.
  EXPECT_EQ(plane.log().find(plane.token), std::string::npos) << "the log shows the token";
}

TEST(DevplaneStart, RefusesAddressesOffLoopbackAndBadFlags) {
  TempDir tmp;
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  // Each case pairs bad arguments with a piece of the message devplane must print. Every one has
  // to end with exit code 2 and without any export line, so no token is printed for a start that
  // fails.
  const Case cases[] = {
      {{"-addr", "0.0.0.0:0"}, "loopback"},
      {{"-addr", "192.168.0.1:0"}, "loopback"},
      {{"-addr", "[::]:0"}, "loopback"},
      {{"-addr", "example.com:0"}, "loopback"},
      {{"-addr", "127.0.0.1"}, "HOST:PORT"},
      {{"-max-upload", "lots"}, "-max-upload"},
      {{"-max-upload", "18446744073709551615"}, "-max-upload"},
      {{"-nope"}, "flag provided but not defined"},
      {{"-engine", "kubernetes"}, "-engine takes auto, docker or played"},
      {{"-cpus", "0"}, "-cpus"},
      {{"-cpus", "two"}, "-cpus"},
      {{"-memory", "1M"}, "-memory (at least 6M)"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"-data", tmp.file("data")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ExitResult r = runDevplaneToExit(args);
    EXPECT_EQ(r.code, 2) << c.args[0] << ": " << r.output;
    EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("VORLIK_API_TOKEN"), std::string::npos) << r.output;
  }
}

// DOCKER_HOST set for one test, restored after it.
class DockerHostSet {
 public:
  // Keeps the earlier value, or notes that none was set, before overwriting it for the test.
  explicit DockerHostSet(const std::string& value) {
    const char* old = std::getenv("DOCKER_HOST");
    old_ = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("DOCKER_HOST", value.c_str(), 1);
  }
  // Puts back the saved value, or removes the variable when it was unset, so later tests see the
  // environment they started with.
  ~DockerHostSet() { old_ ? ::setenv("DOCKER_HOST", old_->c_str(), 1) : ::unsetenv("DOCKER_HOST"); }
  DockerHostSet(const DockerHostSet&) = delete;
  DockerHostSet& operator=(const DockerHostSet&) = delete;

 private:
  std::optional<std::string> old_;
};

// Two unusable Docker settings are tried: a unix socket path where nothing listens, and a tcp
// address. With -engine auto devplane must still start and choose played; with -engine docker it
// must exit non-zero with the matching message and print no token.
TEST(DevplaneStart, AutoPlaysWhereNoDockerEngineAnswersAndDockerRefusesToStart) {
  TempDir tmp;
  struct Case {
    std::string dockerHost;
    std::string says;  // what -engine docker stops with
  };
  const Case cases[] = {
      {"unix://" + tmp.file("no.sock"),
       "the Docker Engine does not answer at " + tmp.file("no.sock")},
      {"tcp://127.0.0.1:2375", "DOCKER_HOST must be a unix:// socket path"},
  };
  for (const Case& c : cases) {
    // The override lives for one loop pass and is undone before the next case sets its own.
    DockerHostSet host(c.dockerHost);
    {
      // The inner block ends this auto-started process before the docker run starts on the same
      // data folder.
      DevplaneProcess plane(tmp.file("data"), {"-engine", "auto"});
      EXPECT_EQ(plane.engine, "played") << c.dockerHost;
    }
    ExitResult r =
        runDevplaneToExit({"-addr", "127.0.0.1:0", "-data", tmp.file("data"), "-engine", "docker"});
    EXPECT_NE(r.code, 0) << r.output;
    EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("VORLIK_API_TOKEN"), std::string::npos) << r.output;
  }
}

// A folder with mode 01777, writable by all users, must make devplane exit with code 1 without
// printing a token. Its mode must be left exactly as it was.
TEST(DevplaneStart, LeavesAFolderSharedWithOthersAlone) {
  TempDir tmp;
  std::string shared = tmp.file("shared");
  // mkdir's mode is reduced by the umask, so the wanted 01777 is set afterwards with chmod, which
  // the umask does not touch.
  ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  ExitResult r = runDevplaneToExit({"-addr", "127.0.0.1:0", "-data", shared});
  EXPECT_EQ(r.code, 1) << r.output;
  EXPECT_NE(r.output.find("shared with other users"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("VORLIK_API_TOKEN"), std::string::npos) << r.output;
  EXPECT_EQ(modeOf(shared), 01777u);
}

TEST(DevplaneStart, EndsCleanlyOnSigterm) {
  TempDir tmp;
  DevplaneProcess plane(tmp.file("data"));
  ASSERT_FALSE(plane.token.empty());
  // stop returns the process's exit code, and a SIGTERM must end the process with 0.
  EXPECT_EQ(plane.stop(SIGTERM), 0);
}

TEST(DevplaneAuth, AnyOtherTokenIsRefusedWithTheErrorBody) {
  TempDir tmp;
  DevplaneProcess plane(tmp.file("data"));
  const std::string paths[] = {"/api/v1/auth/me", "/api/v1/apps", "/api/v1/droplets"};
  // These are near-misses of the right header: none at all, a wrong value, the token with one
  // extra or one fewer character, the scheme in lower case, another scheme, and the bare token
  // without a scheme. Each must get 401 on every path.
  const std::vector<std::string> headers = {
      "",
      "Bearer wrong",
      "Bearer " + plane.token + "x",
      "Bearer " + plane.token.substr(0, plane.token.size() - 1),
      "bearer " + plane.token,
      "Basic " + plane.token,
      plane.token,
  };
  for (const std::string& path : paths) {
    for (const std::string& h : headers) {
      httplib::Headers hs;
      // An empty entry means the request goes out with no Authorization header at all.
      if (!h.empty()) {
        hs.emplace("Authorization", h);
      }
      auto res = plane.anonymous().Get(path.c_str(), hs);
      ASSERT_TRUE(res) << path;
      EXPECT_EQ(res->status, 401) << path << " with " << h;
      Json body = bodyOf(res);
      ASSERT_TRUE(body.is_object()) << res->body;
      // Every refusal carries a JSON object with a non-empty "error" field, never an empty body.
      EXPECT_FALSE(body.value("error", "").empty()) << res->body;
    }
  }
  // With the right token the same identity endpoint answers 200 and reports the owner. The default
  // project appears both at the top level and inside "user".
  auto me = plane.client().Get("/api/v1/auth/me");
  ASSERT_EQ(me->status, 200);
  Json who = bodyOf(me);
  for (const char* key : {"id", "name", "email", "default_project_id"}) {
    EXPECT_FALSE(who.value(key, "").empty()) << key << " in " << me->body;
  }
  EXPECT_EQ(who["project_scoped"], false);
  EXPECT_EQ(who["user"]["default_project_id"], who["default_project_id"]);
}

// Starts a device sign-in and returns its answer.
Json startDevice(DevplaneProcess& plane) {
  auto res = plane.anonymous().Post("/api/v1/auth/device/code", "{}", "application/json");
  // The status is checked with EXPECT because gtest's ASSERT macros only work in functions
  // returning void.
  EXPECT_TRUE(res && res->status == 200) << (res ? res->body : "no answer");
  return bodyOf(res);
}

// Returns the HTTP status of one poll, or -1 when no answer came, and stores the parsed body only
// when answer is given. In these tests 202 means still waiting, 200 approved with the token, 403
// denied, and 410 used up or unknown.
int pollDevice(DevplaneProcess& plane, const std::string& deviceCode, Json* answer = nullptr) {
  Json body = {{"device_code", deviceCode}};
  auto res = plane.anonymous().Post("/api/v1/auth/device/token", body.dump(), "application/json");
  if (!res) {
    return -1;
  }
  if (answer != nullptr) {
    *answer = bodyOf(res);
  }
  return res->status;
}

TEST(DevplaneDeviceSignIn, ApprovalOnTheDevicePageHandsOutTheTokenOnce) {
  TempDir tmp;
  DevplaneProcess plane(tmp.file("data"));
  Json start = startDevice(plane);
  std::string device = start.value("device_code", "");
  std::string user = start.value("user_code", "");
  ASSERT_FALSE(device.empty());
  // The user code is two groups of four capital letters joined by a dash.
  ASSERT_TRUE(std::regex_match(user, std::regex("[A-Z]{4}-[A-Z]{4}"))) << user;
  EXPECT_EQ(start.value("verification_uri", ""), plane.url + "/device");
  EXPECT_GT(start.value("expires_in", 0), 60);
  EXPECT_GT(start.value("interval", 0), 0);

  // A poll before anyone approves answers 202, because the code is still waiting.
  EXPECT_EQ(pollDevice(plane, device), 202);

  EXPECT_FALSE(start.contains("verification_uri_complete")) << start.dump();
  // A code in the address is not taken: the owner types the one their terminal shows.
  auto page = plane.anonymous().Get(("/device?code=" + user).c_str());
  ASSERT_EQ(page->status, 200);
  // Even with the code in the query, the page must not show it; the owner has to type it into the
  // form, which posts back to /device.
  EXPECT_EQ(page->body.find(user), std::string::npos) << page->body;
  EXPECT_NE(page->body.find("<form method=\"post\" action=\"/device\">"), std::string::npos);

  // The user types the code in lower case and without its dash.
  std::string typed;
  // For example, "ABCD-EFGH" becomes "abcdefgh". The approval must still find the code, so the
  // code must match regardless of case and dash.
  for (char ch : user) {
    if (ch != '-') {
      typed += static_cast<char>(std::tolower(ch));
    }
  }
  // ownerBrowser supplies the owner's headers. Without them the approval is refused, as the owner
  // test at the end shows.
  auto approved =
      plane.anonymous().Post("/device", plane.ownerBrowser(),
                             httplib::Params{{"user_code", typed}, {"action", "approve"}});
  ASSERT_EQ(approved->status, 200) << approved->body;

  Json token;
  ASSERT_EQ(pollDevice(plane, device, &token), 200);
  // The token handed out is the one in the token file, and it comes with a project id.
  EXPECT_EQ(token.value("token", ""), plane.token);
  EXPECT_FALSE(token.value("project_id", "").empty());
  EXPECT_EQ(pollDevice(plane, device), 410) << "a code hands out its token once";
}

TEST(DevplaneDeviceSignIn, DeclinedUnknownAndForeignApprovals) {
  TempDir tmp;
  DevplaneProcess plane(tmp.file("data"));

  // Five refusals are checked in one process: a denied code, an unknown device code, an unknown
  // user code, a form from another origin, and a malformed poll body.
  Json denied = startDevice(plane);
  auto res = plane.anonymous().Post(
      "/device", plane.ownerBrowser(),
      httplib::Params{{"user_code", denied["user_code"]}, {"action", "deny"}});
  ASSERT_EQ(res->status, 200);
  // After a deny, the poll answers 403 instead of going on with 202.
  EXPECT_EQ(pollDevice(plane, denied["device_code"]), 403);

  // An unknown device code answers 410, the same as a code already used.
  EXPECT_EQ(pollDevice(plane, "not-a-code"), 410);
  auto unknown =
      plane.anonymous().Post("/device", plane.ownerBrowser(),
                             httplib::Params{{"user_code", "BBBB-CCCC"}, {"action", "approve"}});
  // Approving BBBB-CCCC, which no sign-in in this test was given, finds nothing and answers 404.
  EXPECT_EQ(unknown->status, 404);

  // A form posted from another site's page approves nothing.
  Json pending = startDevice(plane);
  httplib::Headers foreign = {{"Origin", "http://evil.example"}};
  auto forged = plane.anonymous().Post(
      "/device", foreign,
      httplib::Params{{"user_code", pending["user_code"]}, {"action", "approve"}});
  // The form is refused with 403 because of its Origin, and the code stays pending, so a poll
  // still answers 202.
  EXPECT_EQ(forged->status, 403);
  EXPECT_EQ(pollDevice(plane, pending["device_code"]), 202);

  // "{" is not valid JSON, so the poll is refused with 400.
  auto noBody = plane.anonymous().Post("/api/v1/auth/device/token", "{", "application/json");
  EXPECT_EQ(noBody->status, 400);

  // Web pages, an app's among them, may neither ask for codes nor exchange them.
  for (const std::string& origin : {std::string("http://evil.example"),
                                    "http://shop.localhost:" + std::to_string(plane.port)}) {
    httplib::Headers page = {{"Origin", origin}};
    auto code = plane.anonymous().Post("/api/v1/auth/device/code", page, "", "application/json");
    EXPECT_EQ(code->status, 403) << origin;
    EXPECT_EQ(bodyOf(code).value("user_code", ""), "") << origin;
    auto token = plane.anonymous().Post("/api/v1/auth/device/token", page,
                                        Json{{"device_code", pending["device_code"]}}.dump(),
                                        "application/json");
    EXPECT_EQ(token->status, 403) << origin;
  }
}

TEST(DevplaneConsole, AuthorizingSendsTheBrowserBackWithStateAndToken) {
  TempDir tmp;
  DevplaneProcess plane(tmp.file("data"));
  Listener cli;
  const std::string callback = cli.callback();
  const std::string state = "0123456789abcdef0123456789abcdef";
  // Sent as the CLI writes it: form encoding, a space as "+".
  auto browser = plane.anonymous();
  // With encoding off, the query goes out exactly as written, so devplane itself has to decode
  // %3A, %2F and the "+" that stands for a space.
  browser.set_url_encode(false);
  auto page =
      browser.Get(("/cli/auth?callback=http%3A%2F%2F127.0.0.1%3A" + std::to_string(cli.port) +
                   "%2Fcallback&state=" + state + "&host=my+laptop")
                      .c_str());
  ASSERT_EQ(page->status, 200) << page->body;
  // Finding "my laptop" shows that the "+" was read as a space.
  EXPECT_NE(page->body.find("my laptop"), std::string::npos);
  EXPECT_NE(page->body.find("Authorize"), std::string::npos);

  auto approve = plane.anonymous().Post(
      "/cli/auth", plane.ownerBrowser(),
      httplib::Params{{"callback", callback}, {"state", state}, {"action", "approve"}});
  // Approval answers 303, and its Location points at the callback with state, token, API address
  // and project added as query values.
  ASSERT_EQ(approve->status, 303) << approve->body;
  std::string to = approve->get_header_value("Location");
  EXPECT_TRUE(to.starts_with(callback + "?")) << to;
  EXPECT_EQ(queryValue(to, "state"), state);
  EXPECT_EQ(queryValue(to, "token"), plane.token);
  EXPECT_EQ(queryValue(to, "api_url"), plane.url);
  EXPECT_FALSE(queryValue(to, "project_id").empty());

  auto cancel = plane.anonymous().Post(
      "/cli/auth", plane.ownerBrowser(),
      httplib::Params{{"callback", callback}, {"state", state}, {"action", "cancel"}});
  // Cancel also answers 303 back to the callback with the state, but the Location carries no token
  // parameter at all.
  ASSERT_EQ(cancel->status, 303);
  std::string back = cancel->get_header_value("Location");
  EXPECT_EQ(queryValue(back, "state"), state);
  EXPECT_FALSE(hasQueryKey(back, "token")) << back;
}

TEST(DevplaneConsole, HandsTokensOnlyToLoopbackHttpCallbacks) {
  TempDir tmp;
  DevplaneProcess plane(tmp.file("data"));
  Listener cli;
  const std::string port = std::to_string(cli.port);
  struct Case {
    std::string callback;
    int status;  // 303 sends the browser back with the token
  };
  std::vector<Case> cases = {
      {"http://127.0.0.1:" + port + "/callback", 303},
      {"http://localhost:" + port + "/callback", 303},
      {"https://127.0.0.1:" + port + "/callback", 400},
      {"http://example.com/callback", 400},
      {"http://127.0.0.1.evil.example/callback", 400},
      {"http://evil.example@127.0.0.1:" + port + "/callback", 400},
      {"http://127.0.0.1:" + port + "@evil.example/callback", 400},
      {"http://10.0.0.1:" + port + "/callback", 400},
      {"http://127.0.0.1:99999/callback", 400},
      {"//127.0.0.1:" + port + "/callback", 400},
      {"javascript:alert(1)", 400},
      {"http://127.0.0.1:" + port + "/callback#frag", 400},
      {"http://127.0.0.1:" + port + "/call\nback", 400},
      {"http://127.0.0.1:" + port + "/call\x7f", 400},
      {"", 400},
      // Loopback, but no program of this user listens there.
      {"http://127.0.0.1:" + std::to_string(closedPort()) + "/callback", 403},
  };
  // The [::1] case is added only when the Listener could bind ::1 at the same port.
  if (cli.hasV6) {
    cases.push_back({"http://[::1]:" + port + "/callback", 303});
  }
  for (const Case& c : cases) {
    httplib::Params form{{"callback", c.callback}, {"state", "s1"}, {"action", "approve"}};
    auto res = plane.anonymous().Post("/cli/auth", plane.ownerBrowser(), form);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << c.callback;
    // A refused callback must leave no path to the token: it may appear neither in the body nor
    // through a redirect.
    if (c.status != 303) {
      EXPECT_EQ(res->body.find(plane.token), std::string::npos);
      EXPECT_FALSE(res->has_header("Location")) << c.callback;
    }
    // Opening the page with the same callback must be refused with the same status as the
    // approval, or show the page (200) where the approval would go through. queryEscape keeps the
    // callback as one query value.
    auto page =
        plane.anonymous().Get(("/cli/auth?state=s1&callback=" + queryEscape(c.callback)).c_str());
    EXPECT_EQ(page->status, c.status == 303 ? 200 : c.status) << c.callback;
  }
  auto noState =
      plane.anonymous().Post("/cli/auth", plane.ownerBrowser(),
                             httplib::Params{{"callback", cli.callback()}, {"action", "approve"}});
  // A form with no state is refused with 400 even though its callback is allowed.
  EXPECT_EQ(noState->status, 400);
}

TEST(DevplaneConsole, AnotherUsersListenerGetsNoToken) {
  // Only root can create the listener of another user, so the test is skipped for anyone else.
  if (::geteuid() != 0) {
    GTEST_SKIP() << "a listener of another user needs root to make";
  }
  TempDir tmp;
  DevplaneProcess plane(tmp.file("data"));
  // Headers, token and port are copied out of plane before the lambda, which then uses only these
  // copies.
  const httplib::Headers owner = plane.ownerBrowser();
  const std::string token = plane.token;
  const int devplanePort = plane.port;
  // The other user listens on loopback and sends the owner the devplane's page for it.
  runUnprivileged([&] {
    // This listener is opened inside runUnprivileged, so it belongs to the other user, while its
    // address is loopback just like the owner's.
    Listener theirs;
    httplib::Client browser("127.0.0.1", devplanePort);
    auto page = browser.Get(
        ("/cli/auth?state=s1&host=your-laptop.local&callback=" + queryEscape(theirs.callback()))
            .c_str());
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 403);
    // The refused page must not echo the host name given in the query.
    EXPECT_EQ(page->body.find("your-laptop.local"), std::string::npos) << page->body;
    auto approve = browser.Post(
        "/cli/auth", owner,
        httplib::Params{{"callback", theirs.callback()}, {"state", "s1"}, {"action", "approve"}});
    ASSERT_TRUE(approve);
    // Even with the owner's headers the approval is refused, because the listener on that port
    // belongs to another user.
    EXPECT_EQ(approve->status, 403);
    EXPECT_FALSE(approve->has_header("Location"));
    EXPECT_EQ(approve->body.find(token), std::string::npos);
  });
}

}  // namespace
TEST(DevplaneOwner, ApprovingNeedsTheBrowserThatOpenedThePrintedAddress) {
  TempDir tmp;
  DevplaneProcess plane(tmp.file("data"));
  Listener cli;
  const httplib::Params console{
      {"callback", cli.callback()}, {"state", "s1"}, {"action", "approve"}};
  Json pending = startDevice(plane);
  const httplib::Params device{{"user_code", pending["user_code"]}, {"action", "approve"}};
  // There are three header sets that must not count as the owner: none, the right Origin alone,
  // and the right Origin with a made-up session cookie. Each is refused on both approval forms,
  // and the device code stays pending.
  const httplib::Headers sameOriginOnly = {{"Origin", plane.url}};
  const httplib::Headers forged = {{"Origin", plane.url},
                                   {"Cookie", "vorlik_devplane_session=guess"}};
  for (const httplib::Headers& h : {httplib::Headers{}, sameOriginOnly, forged}) {
    auto a = plane.anonymous().Post("/cli/auth", h, console);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 403) << a->body;
    EXPECT_FALSE(a->has_header("Location"));
    EXPECT_EQ(a->body.find(plane.token), std::string::npos);
    auto d = plane.anonymous().Post("/device", h, device);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->status, 403) << d->body;
  }
  EXPECT_EQ(pollDevice(plane, pending["device_code"]), 202);
  // The pages say what to do.
  auto page = plane.anonymous().Get("/device");
  // The device page points the reader at the VORLIK_DEVPLANE_LOGIN address from the export lines.
  EXPECT_NE(page->body.find("VORLIK_DEVPLANE_LOGIN"), std::string::npos) << page->body;

  // A wrong secret opens nothing; the right one sets a private cookie, once.
  std::string path = plane.loginUrl.substr(plane.url.size());
  EXPECT_EQ(plane.anonymous().Get("/login?secret=0000")->status, 403);
  auto opened = plane.anonymous().Get(path);
  ASSERT_EQ(opened->status, 200);
  // The cookie must be HttpOnly and SameSite=Strict, and it is handed out only on the first
  // opening of the address.
  std::string cookie = opened->get_header_value("Set-Cookie");
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos) << cookie;
  EXPECT_EQ(plane.anonymous().Get(path)->status, 403) << "the address works once";

  // Only the "name=value" part before the first ';' is sent back; the attributes after it belong
  // to Set-Cookie only.
  httplib::Headers owner = {{"Origin", plane.url}, {"Cookie", cookie.substr(0, cookie.find(';'))}};
  httplib::Headers ownerNoOrigin = {{"Cookie", cookie.substr(0, cookie.find(';'))}};
  EXPECT_EQ(plane.anonymous().Post("/device", ownerNoOrigin, device)->status, 403)
      << "a form without an Origin counts as foreign";
  // With cookie and Origin together both forms pass, and the device code that was pending then
  // polls 200.
  EXPECT_EQ(plane.anonymous().Post("/cli/auth", owner, console)->status, 303);
  EXPECT_EQ(plane.anonymous().Post("/device", owner, device)->status, 200);
  EXPECT_EQ(pollDevice(plane, pending["device_code"]), 200);
}

}  // namespace vorlik::test
