// The real tools, many calls at once on the server's four workers, against one machine's files:
// what they share (the machine configuration and its lock, temporary names, the HTTP client, the
// workspace) must hold up. The ThreadSanitizer tree runs these cases too.
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "mcp/call_env.h"
#include "mcp/server.h"
#include "mcp/tools.h"
#include "support/fake_http.h"
#include "support/temp_dir.h"
#include "util/json.h"

namespace vorlik::test {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") {
        names.push_back(n);
      }
    }
    ::closedir(d);
  }
  return names;
}

// The control plane these calls talk to: one account whose default project is proj_1, one app.
Result<HttpResponse> controlPlane(const HttpRequest& r) {
  static const std::map<std::string, std::string> answers = {
      {"GET /api/v1/auth/me",
       R"({"id":"u_1","email":"ada@example.com","name":"Ada","default_project_id":"proj_1"})"},
      {"GET /api/v1/apps", R"({"apps":[{"id":"app_1","name":"web"}]})"},
      {"GET /api/v1/apps/app_1", R"({"id":"app_1","name":"web","env":{"A":"1"}})"},
      {"GET /api/v1/apps/app_1/domains", R"({"domains":[]})"},
  };
  auto it = answers.find(requestKey(r));
  if (it == answers.end()) {
    return HttpResponse{404, "Not Found", R"({"error":"no route"})"};
  }
  return HttpResponse{200, "OK", it->second};
}

// One machine (HOME with a saved sign-in that names no project yet), one project folder as the
// workspace, and a server of every tool over them.
class AgentCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    home.write(".vorlik/config", R"({"api_url":"http://cp.test","token":"tok_secret"})", 0600);
    project.write("index.html", "<p>hi</p>");
    http.answer = controlPlane;
    host = std::make_unique<ToolHost>(
        ToolHost{.http = http,
                 .getenv =
                     [this](const std::string& name) {
                       return name == "HOME" ? home.path() : std::string();
                     },
                 .workingDirectory = [this] { return Result<std::string>(project.path()); },
                 .hostName = [] { return std::string("test-host"); },
                 .randomBytes = [](std::span<unsigned char> out) -> Status {
                   std::fill(out.begin(), out.end(), 7);
                   return std::nullopt;
                 },
                 .defaults = {},
                 .workspace = std::make_shared<Workspace>(project.path())});
    server =
        std::make_unique<McpServer>(McpServer::Options{.tools = vorlikTools(*host),
                                                       .send =
                                                           [this](const std::string& line) {
                                                             std::lock_guard lock(mu);
                                                             answers.push_back(*parseJson(line));
                                                           },
                                                       .maxWorkers = 4});
  }

  void TearDown() override {
    server.reset();
    host.reset();
  }

  // Sends every call in `calls` (tool name, arguments) without waiting between them, then waits
  // for every answer; the answers by id.
  std::map<int, Json> callAll(const std::vector<std::pair<std::string, Json>>& calls) {
    int id = 0;
    for (const auto& [name, args] : calls) {
      Json request = {{"jsonrpc", "2.0"},
                      {"id", ++id},
                      {"method", "tools/call"},
                      {"params", {{"name", name}, {"arguments", args}}}};
      server->handleLine(request.dump());
    }
    server->drain();
    std::lock_guard lock(mu);
    std::map<int, Json> byId;
    for (Json& a : std::exchange(answers, {})) {
      int answered = a.value("id", 0);
      byId[answered] = std::move(a);
    }
    return byId;
  }

  TempDir home;
  TempDir project;
  FakeHttp http;
  std::unique_ptr<ToolHost> host;
  std::unique_ptr<McpServer> server;
  std::mutex mu;
  std::vector<Json> answers;
};

TEST_F(AgentCalls, ManyAtOnceEachAnsweredUnderTheProjectTheyAllResolve) {
  const std::vector<std::pair<std::string, Json>> kinds = {
      {"whoami", Json::object()},
      {"env_get", {{"app", "web"}}},
      {"domains", {{"app", "web"}}},
      {"api", {{"method", "GET"}, {"path", "/api/v1/apps"}}},
  };
  std::vector<std::pair<std::string, Json>> calls;
  for (int round = 0; round < 6; ++round) {
    calls.insert(calls.end(), kinds.begin(), kinds.end());
  }
  std::map<int, Json> got = callAll(calls);
  ASSERT_EQ(got.size(), calls.size());
  // Each kind of call answers alike every time, as it would alone.
  std::map<std::string, Json> first;
  for (const auto& [id, answer] : got) {
    const std::string& tool = calls[static_cast<size_t>(id - 1)].first;
    SCOPED_TRACE(tool + " " + answer.dump());
    ASSERT_TRUE(answer.contains("result"));
    EXPECT_FALSE(answer["result"].value("isError", true));
    const Json& value = answer["result"]["structuredContent"];
    EXPECT_EQ(value, first.try_emplace(tool, value).first->second);
  }
  EXPECT_EQ(first["whoami"]["project_id"], "proj_1");
  EXPECT_EQ(first["env_get"]["env"], (Json{{"A", "***"}}));
  EXPECT_EQ(first["api"]["body"]["apps"][0]["id"], "app_1");
  // Every call that asked for the account's default project got it, whatever the others were
  // doing with the machine's files meanwhile, and every request after that carried it.
  {
    std::set<std::string> projects;
    for (const HttpRequest& r : http.requests) {
      if (requestKey(r) == "GET /api/v1/auth/me") {
        continue;
      }
      auto header = std::find_if(r.headers.begin(), r.headers.end(),
                                 [](const auto& h) { return h.first == "X-Project-ID"; });
      projects.insert(header == r.headers.end() ? "(none)" : header->second);
    }
    EXPECT_THAT(projects, ElementsAre("proj_1"));
  }
  // The calls that found no project in the file wrote it there, one at a time: the file is whole,
  // holds what it held and the project, and no temporary file is left beside it.
  auto stored = parseJson(home.read(".vorlik/config"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(
      *stored,
      (Json{{"api_url", "http://cp.test"}, {"token", "tok_secret"}, {"project_id", "proj_1"}}));
  EXPECT_THAT(entries(home.file(".vorlik")), UnorderedElementsAre("config", ".lock"));
}

}  // namespace
}  // namespace vorlik::test
