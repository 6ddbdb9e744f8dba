/*
 * Checks the per-client setup of the MCP server: finding a client by name, the entry text shown
 * for each client, where each keeps its file, and editAgentConfig, which adds, replaces or removes
 * the "vorlik" entry inside existing JSON-with-comments or TOML text. Edits must change only the
 * entry's own text and keep comments, trailing commas and layout elsewhere. They return nullopt
 * when nothing would change and refuse with an explanatory error when the file cannot be edited
 * without risk. runEdits drives the table-driven edit cases for both formats.
 */
#include "mcp/client_config.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vorlik::test {
namespace {

// Returns the named client, or fails the test and returns an empty client, so one bad name does
// not stop the remaining rows.
const AgentClient& client(std::string_view name) {
  const AgentClient* c = findAgentClient(name);
  EXPECT_NE(c, nullptr) << name;
  // A function-local static, so the reference returned for an unknown name stays valid after the
  // return.
  static const AgentClient none{};
  return c != nullptr ? *c : none;
}

// The shapes each client documents:
// cursor:   https://docs.cursor.com/context/model-context-protocol ("mcpServers", command, args)
// vscode:   https://code.visualstudio.com/docs/copilot/chat/mcp-servers ("servers", "type":
// "stdio") claude-code: https://docs.anthropic.com/en/docs/claude-code/mcp (.mcp.json,
// "mcpServers") codex:    https://www.mcpbundles.com/guides/codex and
//           https://dev.to/vibeidedev/codex-mcp-add-configure-and-debug-mcp-servers-in-codex-cli-1j1p
//           ([mcp_servers.<name>] with command, args; tool_timeout_sec, 60 by default)
// gemini:   https://github.com/google-gemini/gemini-cli/blob/main/docs/tools/mcp-server.md
//           ("mcpServers", command, args, "timeout" in milliseconds)
// windsurf: https://docs.windsurf.com/windsurf/cascade/mcp (~/.codeium/windsurf/mcp_config.json,
//           "mcpServers", the Claude Desktop schema)
// zed:      https://zed.dev/docs/ai/mcp ("context_servers", each with command, args, env)
TEST(McpAgentConfig, EachClientGetsTheEntryItsDocumentationShows) {
  // entry is the exact text for the client's member of its servers map, given the binary path
  // /bin/vorlik and the read-only flag.
  struct Case {
    std::string_view client;
    bool readOnly;
    std::string entry;
  } cases[] = {
      {"cursor", false,
       "\"vorlik\": {\n  \"command\": \"/bin/vorlik\",\n  \"args\": [\n    \"mcp\"\n  ]\n}\n"},
      {"vscode", true,
       "\"vorlik\": {\n  \"type\": \"stdio\",\n  \"command\": \"/bin/vorlik\",\n  \"args\": [\n"
       "    \"mcp\",\n    \"-read-only\"\n  ]\n}\n"},
      {"claude-code", false,
       "\"vorlik\": {\n  \"command\": \"/bin/vorlik\",\n  \"args\": [\n    \"mcp\"\n  ]\n}\n"},
      {"codex", false,
       "[mcp_servers.vorlik]\ncommand = \"/bin/vorlik\"\nargs = [\"mcp\"]\n"
       "tool_timeout_sec = 600\n"},
      {"codex", true,
       "[mcp_servers.vorlik]\ncommand = \"/bin/vorlik\"\nargs = [\"mcp\", \"-read-only\"]\n"
       "tool_timeout_sec = 600\n"},
      {"gemini", false,
       "\"vorlik\": {\n  \"command\": \"/bin/vorlik\",\n  \"args\": [\n    \"mcp\"\n  ],\n"
       "  \"timeout\": 600000\n}\n"},
      {"windsurf", false,
       "\"vorlik\": {\n  \"command\": \"/bin/vorlik\",\n  \"args\": [\n    \"mcp\"\n  ]\n}\n"},
      {"zed", false,
       "\"vorlik\": {\n  \"command\": \"/bin/vorlik\",\n  \"args\": [\n    \"mcp\"\n  ]\n}\n"},
  };
  for (const Case& c : cases) {
    // Read-only adds "-read-only" to args; "vscode" also gets "type": "stdio", "codex" gets a TOML
    // table with tool_timeout_sec = 600, and "gemini" gets timeout 600000, the same 600 seconds in
    // milliseconds.
    EXPECT_EQ(agentEntryText(client(c.client), "/bin/vorlik", c.readOnly), c.entry) << c.client;
  }
  struct Where {
    std::string_view client, key, file, projectFile;
    // Where each client keeps its configuration: the top-level servers key, the file path, a
    // project file (only "gemini" has one here) and the inHome flag.
    bool inHome;
  } places[] = {
      {"cursor", "mcpServers", ".cursor/mcp.json", "", true},
      {"vscode", "servers", ".vscode/mcp.json", "", false},
      {"claude-code", "mcpServers", ".mcp.json", "", false},
      {"codex", "mcp_servers", ".codex/config.toml", "", true},
      {"gemini", "mcpServers", ".gemini/settings.json", ".gemini/settings.json", true},
      {"windsurf", "mcpServers", ".codeium/windsurf/mcp_config.json", "", true},
      {"zed", "context_servers", ".config/zed/settings.json", "", true},
  };
  for (const Where& w : places) {
    const AgentClient& c = client(w.client);
    EXPECT_EQ(c.serversKey, w.key) << w.client;
    EXPECT_EQ(c.file, w.file) << w.client;
    EXPECT_EQ(c.projectFile, w.projectFile) << w.client;
    EXPECT_EQ(c.inHome, w.inHome) << w.client;
  }
  // An unknown name gives null rather than some default client.
  EXPECT_EQ(findAgentClient("notepad"), nullptr);
}

// One edit: the file's text (nullopt when there is no file), the command to write, the read-only
// flag and the expected new text.
struct EditCase {
  std::string client;
  std::optional<std::string> before;
  std::string command;  // "" removes
  bool readOnly;
  std::optional<std::string> after;  // nullopt: unchanged
};

// Every case must succeed; the value is the full text to write, or nullopt when the file needs no
// write.
void runEdits(std::span<const EditCase> cases) {
  for (const EditCase& c : cases) {
    SCOPED_TRACE(c.client + " " + c.before.value_or("(no file)") + " " + c.command);
    auto got = editAgentConfig(c.before, client(c.client), c.command, c.readOnly);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, c.after);
  }
}

// The whole file a "cursor" client gets when it had none: two-space indentation and a final
// newline.
const std::string kCursorFile =
    "{\n  \"mcpServers\": {\n    \"vorlik\": {\n      \"command\": \"/bin/vorlik\",\n"
    "      \"args\": [\n        \"mcp\"\n      ]\n    }\n  }\n}\n";

TEST(McpAgentConfig, JsonEditsTouchOnlyTheEntry) {
  // Missing, empty and whitespace-only files get the full fresh file, and a removal from an empty
  // file writes nothing. In existing text the entry becomes the last member of the servers object,
  // indented to match its neighbours. A comma goes straight after the previous member, ahead of
  // any trailing comment on that line. A missing servers object is added as the last top-level
  // member.
  const EditCase cases[] = {
      {"cursor", std::nullopt, "/bin/vorlik", false, kCursorFile},
      // An empty file is an empty configuration.
      {"cursor", "", "/bin/vorlik", false, kCursorFile},
      {"cursor", " \n", "/bin/vorlik", false, kCursorFile},
      {"cursor", "", "", false, std::nullopt},
      {"cursor", "// mine\n", "/bin/vorlik", false, "// mine\n" + kCursorFile},
      // Compact text stays compact around the new member.
      {"vscode", R"({"z":1,"servers":{"other":{"command":"x"}},"a":[]})", "/bin/vorlik", false,
       "{\"z\":1,\"servers\":{\"other\":{\"command\":\"x\"},\n  \"vorlik\": {\n    \"type\": "
       "\"stdio\",\n    \"command\": \"/bin/vorlik\",\n    \"args\": [\n      \"mcp\"\n    ]\n"
       "  }},\"a\":[]}"},
      // VS Code's own style: comments and trailing commas, all kept.
      {"vscode",
       "{\n  // for this repo\n  \"servers\": {\n    \"other\": {\"command\": \"x\"}, // keep\n"
       "  },\n  /* tail */\n}\n",
       "/bin/vorlik", true,
       "{\n  // for this repo\n  \"servers\": {\n    \"other\": {\"command\": \"x\"}, // keep\n"
       "    \"vorlik\": {\n      \"type\": \"stdio\",\n      \"command\": \"/bin/vorlik\",\n"
       "      \"args\": [\n        \"mcp\",\n        \"-read-only\"\n      ]\n    },\n"
       "  },\n  /* tail */\n}\n"},
      // A comment after the last member stays on its line.
      {"windsurf", "{\n  \"mcpServers\": {\n    \"a\": {} // a\n  }\n}\n", "/v", false,
       "{\n  \"mcpServers\": {\n    \"a\": {}, // a\n    \"vorlik\": {\n      \"command\": "
       "\"/v\",\n"
       "      \"args\": [\n        \"mcp\"\n      ]\n    }\n  }\n}\n"},
      // No servers object yet: one is added to the top, after a comment-laden member.
      {"zed", "// Zed settings\n{\n  \"theme\": \"One Dark\", // dark\n}\n", "/v", false,
       "// Zed settings\n{\n  \"theme\": \"One Dark\", // dark\n  \"context_servers\": {\n"
       "    \"vorlik\": {\n      \"command\": \"/v\",\n      \"args\": [\n        \"mcp\"\n"
       "      ]\n    }\n  },\n}\n"},
      {"gemini", "{}", "/v", false,
       "{\n  \"mcpServers\": {\n    \"vorlik\": {\n      \"command\": \"/v\",\n      \"args\": [\n"
       "        \"mcp\"\n      ],\n      \"timeout\": 600000\n    }\n  }\n}"},
      // An old entry is replaced in place; the comment above it stays.
      {"cursor",
       "{\"mcpServers\": {\n  // ours\n  \"vorlik\": {\"command\": \"/old\"},\n  \"k\": 1\n}}",
       "/v", false,
       "{\"mcpServers\": {\n  // ours\n  \"vorlik\": {\n    \"command\": \"/v\",\n    \"args\": [\n"
       "      \"mcp\"\n    ]\n  },\n  \"k\": 1\n}}"},
      // Already there: nothing to write, whatever the layout.
      {"claude-code", R"({"mcpServers":{"vorlik":{"command":"/bin/vorlik","args":["mcp"]}}})",
       "/bin/vorlik", false, std::nullopt},
      {"cursor", kCursorFile, "/bin/vorlik", false, std::nullopt},
      // Removal takes the member's lines and one comma, nothing else.
      {"cursor",
       "{\n  \"mcpServers\": {\n    // first\n    \"vorlik\": {\"command\": \"/v\"},\n"
       "    \"k\": {} // k\n  }\n}\n",
       "", false, "{\n  \"mcpServers\": {\n    // first\n    \"k\": {} // k\n  }\n}\n"},
      {"claude-code",
       R"({"b":2,"mcpServers":{"k":{}, "vorlik":{"command":"/bin/vorlik","args":["mcp"]}}})", "",
       false, R"({"b":2,"mcpServers":{"k":{} }})"},
      {"cursor", "{\"mcpServers\": {\n  \"k\": 1, // k\n  \"vorlik\": {}\n}}", "", false,
       "{\"mcpServers\": {\n  \"k\": 1 // k\n}}"},
      {"vscode", "{\"servers\": {\n  \"vorlik\": {},\n}}", "", false, "{\"servers\": {\n}}"},
      {"cursor", R"({"mcpServers":{}})", "", false, std::nullopt},
      {"cursor", std::nullopt, "", false, std::nullopt},
  };
  // Replacement keeps the entry's position and the comment above it. Removal drops the member's
  // lines and exactly one comma, e.g. {"k":{}, "vorlik":...} becomes {"k":{} }, keeping the space
  // that followed the comma.
  runEdits(cases);
}

// Each row pairs a file with a fragment its error must contain; these cover non-objects, bad
// syntax, unclosed comments and strings, stray commas, a non-object servers value and duplicate
// keys.
TEST(McpAgentConfig, RefusesJsonItCannotEditSafely) {
  struct Case {
    std::string client, text, says;
  } cases[] = {
      {"cursor", "[]", "is not a JSON object"},
      {"cursor", "not json", "is not valid JSON"},
      {"cursor", "{\"a\": 1 /* never closed", "never ends"},
      {"cursor", "{\"a\": \"never closed}", "is not valid JSON"},
      // Only a comma after a value may trail.
      {"windsurf", "{\"mcpServers\": {,}}", "is not valid JSON"},
      {"windsurf", "{\"mcpServers\": {\"a\": 1,,}}", "is not valid JSON"},
      {"cursor", R"({"mcpServers":[1]})", "\"mcpServers\" is not a JSON object"},
      {"zed", R"({"context_servers":{},"context_servers":{}})", "names \"context_servers\" twice"},
      {"vscode", R"({"servers":{"vorlik":{},"vorlik":{}}})", "names \"vorlik\" twice"},
  };
  for (const Case& c : cases) {
    // The same text must be refused both when adding and when removing ("").
    for (std::string command : {"/bin/vorlik", ""}) {
      auto got = editAgentConfig(c.text, client(c.client), command, false);
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_NE(got.error().text().find(c.says), std::string::npos) << got.error().text();
      // The error runs to more than one line only for a duplicate key while adding: the file is
      // valid JSON there, so the entry to paste by hand follows. A structural failure, or any
      // removal, stays on one line.
      EXPECT_EQ(got.error().text().find('\n') != std::string::npos,
                c.says.find("twice") != std::string::npos && !command.empty())
          << "only a refusal of a valid file shows the entry to paste: " << got.error().text();
    }
  }
}

TEST(McpAgentConfig, TomlEditsKeepOtherTablesKeysAndComments) {
  // The TOML table written for "codex" with command /v: command, args, then tool_timeout_sec.
  const std::string entry =
      "[mcp_servers.vorlik]\ncommand = \"/v\"\nargs = [\"mcp\"]\ntool_timeout_sec = 600\n";
  const std::string others =
      "# my settings\nmodel = \"o3\" # fast\n\n[mcp_servers.docs]\ncommand = \"docs\"\n"
      "\n# profiles below\n[profiles.x]\nmodel = \"y\"\n";
  // New text is appended after one blank line, and a newline is first added to text that lacks one
  // ("a = 1" becomes "a = 1\n\n" plus the table). A stale table keeps its header comment, its
  // other keys and its sub-tables. Command and args are rewritten in place with their trailing
  // comments, and a missing tool_timeout_sec goes right under the header.
  const EditCase cases[] = {
      {"codex", std::nullopt, "/v", false, entry},
      {"codex", "", "/v", false, entry},
      {"codex", others, "/v", false, others + "\n" + entry},
      {"codex", "a = 1", "/v", false, "a = 1\n\n" + entry},
      // A stale entry: only the keys this program owns change, in place.
      {"codex",
       "[mcp_servers.vorlik]  # ours\ncommand = \"/old\" # was here\nargs = [\n  \"mcp\",\n]\n"
       "cwd = \"/w\"\n\n[mcp_servers.vorlik.env]\nX = \"1\"\n",
       "/v", true,
       "[mcp_servers.vorlik]  # ours\ntool_timeout_sec = 600\ncommand = \"/v\" # was here\n"
       "args = [\"mcp\", \"-read-only\"]\ncwd = \"/w\"\n\n[mcp_servers.vorlik.env]\nX = \"1\"\n"},
      // Columns count characters, not bytes.
      {"codex",
       "[mcp_servers.vorlik]\ncommand = \"/é/old\" # é\nargs = [\"mcp\"]\n"
       "tool_timeout_sec = 600\n",
       "/v", false,
       "[mcp_servers.vorlik]\ncommand = \"/v\" # é\nargs = [\"mcp\"]\ntool_timeout_sec = 600\n"},
      {"codex", others + "\n" + entry, "/v", false, std::nullopt},
      // Removal takes the table and its sub-tables; the comment above the next table stays.
      {"codex",
       "# top\n[mcp_servers.vorlik]\ncommand = \"/v\"\n[mcp_servers.vorlik.env]\nX = \"1\"\n\n"
       "# profiles below\n[profiles.x]\nmodel = \"y\"\n",
       "", false, "# top\n\n# profiles below\n[profiles.x]\nmodel = \"y\"\n"},
      {"codex", others + "\n" + entry, "", false, others},
      {"codex", others, "", false, std::nullopt},
      {"codex", std::nullopt, "", false, std::nullopt},
  };
  // Removal drops the table and its sub-tables but keeps the blank line and comment before the
  // next table; text without the table is not rewritten.
  runEdits(cases);
}

TEST(McpAgentConfig, RefusesTomlItCannotEditSafely) {
  struct Case {
    // Each row pairs TOML text and a command with a fragment the error must contain; a parse error
    // reports its line.
    std::string text, command, says;
  } cases[] = {
      {"a = ", "/v", "is not valid TOML (line 1"},
      {"[x]\n[x]\n", "", "is not valid TOML"},
      {"mcp_servers = 1\n", "/v", "\"mcp_servers\" is not a table"},
      {"[mcp_servers]\nvorlik = 2\n", "/v", "\"mcp_servers.vorlik\" is not a table"},
      // Entries written other than as their own table, and an inline servers table, which a new
      // [mcp_servers.vorlik] would break: the user is shown what to paste.
      {"[mcp_servers]\nvorlik = { command = \"/old\" }\n", "/v", "add this table by hand:\n"},
      {"mcp_servers.vorlik.command = \"/old\"\n", "", "other than as its own table"},
      {"mcp_servers = { docs = { command = \"d\" } }\n", "/v", "add this table by hand:\n"},
  };
  // Unlike the JSON refusals, each text here is tried only with its own command.
  for (const Case& c : cases) {
    auto got = editAgentConfig(c.text, client("codex"), c.command, false);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_NE(got.error().text().find(c.says), std::string::npos) << got.error().text();
  }
}

}  // namespace
}  // namespace vorlik::test
