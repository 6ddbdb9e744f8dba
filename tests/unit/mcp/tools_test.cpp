/*
 * Checks which tools the MCP server offers and the instructions text it gives about them.
 * selectTools takes the full list, a read-only flag and the names asked for; it either returns the
 * tools to serve, in their listed order, or refuses with a message. serverInstructions builds its
 * text from whatever list it is given and can open it with a refusal.
 */
#include "mcp/tools.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorlik::test {
namespace {

std::vector<ToolDef> someTools() {
  auto def = [](std::string name, bool readOnly) {
    ToolDef d;
    d.name = std::move(name);
    d.readOnly = readOnly;
    return d;
  };
  return {def("status", true), def("deploy", false), def("logs", true)};
}

std::vector<std::string> names(const std::vector<ToolDef>& tools) {
  std::vector<std::string> out;
  for (const ToolDef& t : tools) {
    out.push_back(t.name);
  }
  return out;
}

// Asking by name picks tools out of the list. With readOnly and nothing asked, non-read-only tools
// are dropped. Naming a tool that read-only excludes is an error rather than a silent drop, and an
// unknown name lists every known tool.
TEST(SelectTools, FiltersAndRefusesWhatItWouldSilentlyDrop) {
  struct Case {
    bool readOnly;
    std::vector<std::string> asked;
    std::vector<std::string> served;  // empty: refused
    std::string fault;
  } cases[] = {
      {false, {}, {"status", "deploy", "logs"}, ""},
      {true, {}, {"status", "logs"}, ""},
      {false, {"deploy"}, {"deploy"}, ""},
      {true, {"logs"}, {"logs"}, ""},
      {true, {"status", "deploy"}, {}, "-read-only leaves out deploy, which -tools names"},
      {false, {"nope"}, {}, "unknown tool nope (tools: status, deploy, logs)"},
  };
  for (const Case& c : cases) {
    auto got = selectTools(someTools(), c.readOnly, c.asked);
    if (c.served.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.fault);
    } else {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(names(*got), c.served);
    }
  }
}

// Text about tools absent from the list must not appear at all, so the one-tool text mentions none
// of logs, deploy, reveal or confirm. A refusal reason comes at the very start.
TEST(ServerInstructions, NameOnlyTheOfferedToolsAndAnyRefusalFirst) {
  std::vector<ToolDef> all = someTools();
  std::string full = serverInstructions(all);
  EXPECT_NE(full.find("Read tools (status, logs) change nothing."), std::string::npos) << full;
  EXPECT_NE(full.find("deploy builds"), std::string::npos);
  EXPECT_NE(full.find("reveal: true"), std::string::npos);

  std::vector<ToolDef> reads{all[0]};
  std::string ro = serverInstructions(reads);
  EXPECT_NE(ro.find("Read tools (status) change nothing."), std::string::npos) << ro;
  for (const char* absent : {"logs", "deploy", "reveal", "confirm"}) {
    EXPECT_EQ(ro.find(absent), std::string::npos) << absent << " in " << ro;
  }

  std::string refused = serverInstructions(all, "vorlik 0.1.0 is out of date.");
  EXPECT_TRUE(refused.starts_with("This build must not act: vorlik 0.1.0 is out of date."))
      << refused;
}

}  // namespace
}  // namespace vorlik::test
