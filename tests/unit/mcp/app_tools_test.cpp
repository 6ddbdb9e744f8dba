// What the changing tools on one app send to the control plane, and what they answer.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "mcp/call_env.h"
#include "mcp/tools.h"
#include "support/fake_control_plane.h"
#include "support/temp_dir.h"
#include "util/http.h"

namespace vorlik::test {
namespace {

constexpr const char* kApp = "app_1";
// Every route is scripted against this path, and every call targets this app unless its arguments
// name another.
const std::string kAppPath = std::string("/api/v1/apps/") + kApp;

// A tool server's host on a fake control plane: signed in by the environment, project proj_1,
// its workspace an empty temporary folder. The fake fails the test for any route it scripts
// that no call asks for.
struct ToolBench {
  // Two separate temporary folders: HOME points at one, while the tool host's working directory
  // and workspace use the other.
  TempDir home;
  TempDir work;
  FakeControlPlane fake;
  CurlHttpClient http;
  // The host's getenv reads only this map, so a test sees none of the real process environment;
  // the token here is what signs each call in.
  std::map<std::string, std::string> vars{{"VORLIK_API_TOKEN", "tok"},
                                          {"VORLIK_WAIT_SCALE", "0.01"}};
  ToolHost host;

  // host is the last member, so http, work and vars already exist when its references and lambdas
  // capture them.
  ToolBench()
      : host{.http = http,
             .getenv = [this](const std::string& k) { return lookup(k); },
             .workingDirectory = [this]() -> Result<std::string> { return work.path(); },
             .hostName = [] { return std::string("test-host"); },
             .randomBytes = [](std::span<unsigned char> out) -> Status {
               // Every random byte is 7, so anything the tools draw from randomness is the same in
               // every run.
               std::fill(out.begin(), out.end(), 7);
               return std::nullopt;
             },
             .defaults = GlobalOptions{.appOverride = "", .projectOverride = "proj_1"},
             .workspace = std::make_shared<Workspace>(work.path())} {
    // The API URL sends every control-plane request of the tools to the scripted fake.
    vars["HOME"] = home.path();
    vars["VORLIK_API_URL"] = fake.url();
  }

  std::string lookup(const std::string& k) const {
    auto it = vars.find(k);
    return it == vars.end() ? "" : it->second;
  }

  // Runs tool `name` with `args` (on kApp unless they name another) and gives its result.
  Json call(const std::string& name, Json args) {
    // Defaults the target so most cases can leave the app out; an explicit "app" argument is kept
    // as given.
    if (!args.contains("app")) {
      args["app"] = kApp;
    }
    for (ToolDef& t : vorlikTools(host)) {
      if (t.name == name) {
        ToolCall c{.arguments = std::move(args)};
        return t.run(c);
      }
    }
    ADD_FAILURE() << "no tool " << name;
    return nullptr;
  }

  // The bodies of the requests sent to `method path`, in order.
  Json sent(std::string_view method, std::string_view path) const {
    Json out = Json::array();
    for (const Received& r : fake.requestsTo(method, path)) {
      // A request without a body is recorded as null, so a body-less POST reads as [null] in the
      // deploy checks.
      out.push_back(r.body.empty() ? Json(nullptr) : r.jsonBody());
    }
    return out;
  }

  // The app record the control plane answers with `env`.
  void appWithEnv(const Json& env) {
    // One GET reply for the app record with the given env; tools that edit the environment read it
    // first.
    fake.route("GET", kAppPath,
               {Reply{200, Json{{"id", kApp}, {"name", "web"}, {"env", env}}.dump()}});
  }
};

// The structured result of a successful call.
Json structured(const Json& result) {
  // A success must not carry isError; its payload is read from structuredContent, or null when
  // that is absent.
  EXPECT_FALSE(result.value("isError", false)) << result.dump();
  return result.value("structuredContent", Json(nullptr));
}

// The failure document of a failed call.
Json failed(const Json& result) {
  EXPECT_TRUE(result.value("isError", false)) << result.dump();
  // A failure carries its document as JSON text in the first content item, so it is parsed back
  // here.
  return Json::parse(result["content"][0]["text"].get<std::string>());
}

TEST(AppTools, EnvChangesSendTheWholeEnvironmentOnlyWhenSomethingChanges) {
  struct Case {
    const char* tool;
    Json args;
    Json patched;  // null: nothing sent
    Json changed;
  } cases[] = {
      {"env_set", Json{{"set", {{"B", "2"}, {"C", "3"}}}},
       Json{{"env", {{"A", "1"}, {"B", "2"}, {"C", "3"}}}}, Json{"B", "C"}},
      {"env_set", Json{{"set", {{"A", "1"}}}}, nullptr, Json::array()},
      {"env_unset", Json{{"keys", {"A", "Z"}}, {"confirm", true}}, Json{{"env", {{"B", "old"}}}},
       Json{"A"}},
      {"env_unset", Json{{"keys", {"Z"}}, {"confirm", true}}, nullptr, Json::array()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.args.dump());
    ToolBench b;
    // Starting from A=1, B=old: setting B=2 and C=3 sends all three keys and reports B and C;
    // setting A=1 again changes nothing and sends no PATCH; unsetting A and the absent Z sends
    // only B and reports just A.
    b.appWithEnv(Json{{"A", "1"}, {"B", "old"}});
    if (!c.patched.is_null()) {
      // That is why PATCH is scripted only for rows that expect one.
      b.fake.route("PATCH", kAppPath, {Reply{200, "{}"}});
    }
    Json out = structured(b.call(c.tool, c.args));
    Json patches = b.sent("PATCH", kAppPath);
    if (c.patched.is_null()) {
      EXPECT_TRUE(patches.empty());
    } else {
      ASSERT_EQ(patches.size(), 1u);
      EXPECT_EQ(patches[0], c.patched);
      // The project from the host's defaults travels as the X-Project-ID header.
      EXPECT_EQ(b.fake.requestsTo("PATCH", kAppPath)[0].header("X-Project-ID"), "proj_1");
    }
    EXPECT_EQ(out["changed"], c.changed);
    EXPECT_EQ(out["app"], kApp);
    for (const auto& [k, v] : out["env"].items()) {
      // Every value in the answer is masked, so variable values are not echoed back to the caller.
      EXPECT_EQ(v, "***") << k;
    }
  }
}

TEST(AppTools, EnvSetReadsAVariableWithoutValueAsEmpty) {
  ToolBench b;
  // A variable stored with a null value goes back as "" in the whole environment that is sent.
  b.appWithEnv(Json{{"A", nullptr}});
  b.fake.route("PATCH", kAppPath, {Reply{200, "{}"}});
  Json out = structured(b.call("env_set", Json{{"set", {{"B", "2"}}}}));
  EXPECT_EQ(b.sent("PATCH", kAppPath), Json::array({Json{{"env", {{"A", ""}, {"B", "2"}}}}}));
  EXPECT_EQ(out["changed"], Json{"B"});
}

TEST(AppTools, EnvUnsetWithoutConfirmAndARefusedChangeSendNothingMore) {
  ToolBench b;
  // Unsetting without confirm is refused with needs_confirm before any request, not even the GET
  // of the app.
  Json refused = failed(b.call("env_unset", Json{{"keys", {"A"}}}));
  EXPECT_EQ(refused["needs_confirm"], true) << refused.dump();
  EXPECT_TRUE(b.fake.requests().empty());

  b.appWithEnv(Json{{"A", "1"}});
  // A 409 from the PATCH must surface the control plane's own error text, and the failure still
  // names the app.
  b.fake.route("PATCH", kAppPath, {Reply{409, R"({"error":"a deploy is under way"})"}});
  Json out = failed(b.call("env_set", Json{{"set", {{"A", "2"}}}}));
  EXPECT_NE(out["error"].get<std::string>().find("a deploy is under way"), std::string::npos)
      << out.dump();
  EXPECT_EQ(out["app"], kApp);
}

TEST(AppTools, ScaleSetsTheReplicasThenRollsOutAndAnswersTheRollout) {
  struct Case {
    int replicas;
    bool confirm;
    bool sends;
  } cases[] = {{3, false, true}, {0, true, true}, {0, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.replicas);
    ToolBench b;
    if (c.sends) {
      b.fake.route("PATCH", kAppPath, {Reply{200, "{}"}});
      b.fake.route("POST", kAppPath + "/deploy", {Reply{200, R"({"id":"dep_7"})"}});
    }
    Json args{{"replicas", c.replicas}};
    if (c.confirm) {
      args["confirm"] = true;
    }
    if (!c.sends) {
      EXPECT_EQ(failed(b.call("scale", args))["needs_confirm"], true);
      EXPECT_TRUE(b.fake.requests().empty());
      continue;
    }
    Json out = structured(b.call("scale", args));
    // The PATCH carries only the replica count, and the rollout POST carries no body.
    EXPECT_EQ(b.sent("PATCH", kAppPath), Json::array({Json{{"replicas", c.replicas}}}));
    EXPECT_EQ(b.sent("POST", kAppPath + "/deploy"), Json::array({nullptr}));
    // The rollout's answer is the result; the replicas went first.
    EXPECT_EQ(out["id"], "dep_7") << out.dump();
    std::vector<Received> all = b.fake.requests();
    ASSERT_EQ(all.size(), 2u);
    // Two requests in all, the PATCH first, so the rollout runs on the new count.
    EXPECT_EQ(all[0].method, "PATCH");
  }
}

TEST(AppTools, ScaleStopsAtARefusedReplicaCount) {
  ToolBench b;
  b.fake.route("PATCH", kAppPath, {Reply{422, R"({"error":"too many replicas"})"}});
  Json out = failed(b.call("scale", Json{{"replicas", 5}}));
  EXPECT_NE(out["error"].get<std::string>().find("too many replicas"), std::string::npos)
      << out.dump();
  // A refused replica count stops the tool before any rollout is asked for.
  EXPECT_TRUE(b.fake.requestsTo("POST", kAppPath + "/deploy").empty());
}

TEST(AppTools, RedeployRollsOutOnceAndWaitsUntilLive) {
  ToolBench b;
  b.fake.route("GET", kAppPath, {Reply{200, R"({"id":"app_1","name":"web"})"}});
  b.fake.route("POST", kAppPath + "/deploy", {Reply{200, R"({"id":"dep_8"})"}});
  // The app reports running with 1 of 1 replicas ready, and its ingress URL points back at the
  // fake's /live route, which answers 200, so the wait ends with outcome "live".
  b.fake.route("GET", kAppPath + "/status",
               {Reply{200, R"({"status":"running","ready_replicas":1,"desired_replicas":1})"}});
  b.fake.route("GET", kAppPath + "/ingress-url",
               {Reply{200, Json{{"url", b.fake.url() + "/live"}}.dump()}});
  b.fake.route("GET", "/live", {Reply{200, "{}"}});
  Json out = structured(b.call("redeploy", Json::object()));
  EXPECT_EQ(b.sent("POST", kAppPath + "/deploy"), Json::array({nullptr}));
  // A redeploy only rolls out; it changes nothing on the app record.
  EXPECT_TRUE(b.fake.requestsTo("PATCH", kAppPath).empty());
  EXPECT_EQ(out["ok"], true) << out.dump();
  EXPECT_EQ(out["outcome"], "live");
  EXPECT_EQ(out["app_id"], kApp);
  EXPECT_EQ(out["name"], "web");
  EXPECT_EQ(out["url"], b.fake.url() + "/live");
}

TEST(AppTools, DomainAddSendsTheNameAndSaysWhichRecordToCreate) {
  struct Case {
    std::string ingress;
    Json dns;
  } cases[] = {
      {"https://web.10-0-0-7.sslip.io",
       Json{{"type", "A"}, {"name", "www.example.com"}, {"value", "10.0.0.7"}}},
      {"https://web.example.test", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ingress);
    ToolBench b;
    b.fake.route("POST", kAppPath + "/domains", {Reply{201, "{}"}});
    // An ingress host that carries an address in its name expects an "A" record for the domain
    // pointing at that address; a plain host name expects dns to be null.
    b.fake.route("GET", kAppPath + "/ingress-url", {Reply{200, Json{{"url", c.ingress}}.dump()}});
    Json out = structured(b.call("domain_add", Json{{"domain", "www.example.com"}}));
    EXPECT_EQ(b.sent("POST", kAppPath + "/domains"),
              Json::array({Json{{"domain", "www.example.com"}}}));
    EXPECT_EQ(out["domain"], "www.example.com");
    EXPECT_EQ(out["dns"], c.dns) << out.dump();
    EXPECT_EQ(out["app"], kApp);
  }
}

}  // namespace
}  // namespace vorlik::test
