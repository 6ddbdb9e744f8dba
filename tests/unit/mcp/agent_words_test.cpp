/*
 * Checks how a command-line failure is retold to an agent: agentFailure takes the CLI's error text
 * and exit status, rewrites CLI wording into the tools' own arguments, and adds a next step.
 * agentRemedy gives a remedy by exit status alone. The first test runs a table of CLI messages
 * through agentFailure and checks that no flag or command the agent lacks survives in either
 * field. The second test fixes which statuses carry a remedy.
 */
#include "mcp/agent_words.h"

#include <gtest/gtest.h>

#include <string>

namespace vorlik::test {
namespace {

TEST(AgentFailure, CommandLineHintsToldInTheToolsWordsWithTheirRemedy) {
  // One row: the CLI message and its exit code, the error the agent must see word for word, and a
  // fragment the next step must contain.
  struct Case {
    std::string error;
    int code;
    std::string told;
    std::string next;  // a part of it; "" when there is none
  } cases[] = {
      {"no app in this directory — pass -app NAME_OR_ID, or run from a deployed project", 1,
       "no app is linked to this folder", "pass argument \"app\""},
      // Inside a wrapping error the rest of the text stays.
      {"status: no app in this directory — pass -app NAME_OR_ID, or run from a deployed project", 1,
       "status: no app is linked to this folder", "a \"path\" to a folder deployed before"},
      {"no app named \"shop\" in this project", 1, "no app named \"shop\" in this project",
       "call resource_get with kind \"apps\""},
      {"not signed in — run `vorlik login`", 2, "not signed in", "ask the user to run"},
      {"not signed in", 2, "not signed in", "VORLIK_API_TOKEN"},
      {"control plane unreachable at http://x", 3, "control plane unreachable at http://x",
       "call api with method GET and path /health"},
      {"build failed", 4, "build failed", "call deploy again"},
      {"app is not staying up", 5, "app is not staying up", "call logs"},
      {"the build context was rejected", 6, "the build context was rejected", "call doctor"},
      {"GET /api/v1/apps/x: not found", 1, "GET /api/v1/apps/x: not found", ""},
      {"deployment \"dep_2\" failed; pass -force to roll back to it all the same", 1,
       "deployment \"dep_2\" failed", "pass force: true"},
      {"no deployment \"dep_9\" for this app (see `vorlik releases`)", 1,
       "no deployment \"dep_9\" for this app", "call releases"},
  };
  for (const Case& c : cases) {
    // Tags every failure below with the original message, so a failing row can be told apart from
    // the others in one test.
    SCOPED_TRACE(c.error);
    AgentFailure got = agentFailure(c.error, c.code);
    EXPECT_EQ(got.error, c.told);
    if (c.next.empty()) {
      EXPECT_EQ(got.next, "");
    } else {
      // The remedy is matched only by substring, so its wording can grow without breaking the
      // table; e.g. the bare "not signed in" row only needs "VORLIK_API_TOKEN" somewhere in it.
      EXPECT_NE(got.next.find(c.next), std::string::npos) << got.next;
    }
    // What an agent reads names no flag or command it does not have.
    for (const char* cli : {"-app ", "NAME_OR_ID", "run `vorlik logs`", "run `vorlik doctor`",
                            "run `vorlik deploy`", "`vorlik api"}) {
      // Checked on every row, including rows whose message never contained CLI wording, so a
      // remedy cannot add such wording either.
      EXPECT_EQ(got.error.find(cli), std::string::npos) << cli;
      EXPECT_EQ(got.next.find(cli), std::string::npos) << cli;
    }
  }
}

TEST(AgentFailure, EveryStatusWithARemedyHasOneForAnAgent) {
  // Statuses 2 to 7 each need a non-empty remedy; the table above covers 2 to 6, so 7 is checked
  // only here.
  for (int code : {2, 3, 4, 5, 6, 7}) {
    EXPECT_FALSE(agentRemedy(code).empty()) << code;
  }
  // Rows with code 1 above still get a next step, so for them it must come from recognising the
  // message text rather than from agentRemedy.
  for (int code : {0, 1, 130}) {
    EXPECT_EQ(agentRemedy(code), "") << code;
  }
}

}  // namespace
}  // namespace vorlik::test
