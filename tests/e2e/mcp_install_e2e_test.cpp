// `vorlik mcp install` and `remove` against real files in a sandboxed home and project.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "support/run_vorlik.h"

namespace vorlik::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string program() {
  // realpath resolves any symlinks in the binary's path. If it fails, the unresolved path is used,
  // matching the command path the tests expect in the written files.
  char buf[PATH_MAX];
  return ::realpath(vorlikBinary(), buf) != nullptr ? std::string(buf) : vorlikBinary();
}

bool isLink(const std::string& path) {
  struct stat st {};
  // lstat rather than stat, so the link itself is examined rather than the file it points to.
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

TEST(McpInstall, EditsALinkedFileAtItsTargetKeepingItsMode) {
  Sandbox sb;
  // A JSON text with a comment and a trailing comma, which the edit below keeps, at mode 0640 so
  // the check after install shows the mode was preserved.
  sb.home.write("dotfiles/zed.json", "{\n  // mine\n  \"theme\": \"One Dark\",\n}\n", 0640);
  // Writing .keep creates .config/zed, so the symlink can be made inside it.
  sb.home.write(".config/zed/.keep", "");
  ASSERT_EQ(::symlink(sb.home.file("dotfiles/zed.json").c_str(),
                      sb.home.file(".config/zed/settings.json").c_str()),
            0);
  RunResult r = sb.run({"mcp", "install", "-client", "zed"});
  ASSERT_EQ(r.exitCode, 0) << r;
  // The message names the path as the client sees it, the link, while the new text lands in
  // dotfiles/zed.json behind it.
  EXPECT_EQ(r.out, "Added vorlik in " + sb.home.file(".config/zed/settings.json") + "\n");
  EXPECT_TRUE(isLink(sb.home.file(".config/zed/settings.json")));
  EXPECT_EQ(sb.home.mode("dotfiles/zed.json"), 0640u);
  std::string text = sb.home.read("dotfiles/zed.json");
  // The comment and the theme line survive untouched, and context_servers is added after them.
  EXPECT_THAT(text, HasSubstr("// mine\n  \"theme\": \"One Dark\",\n  \"context_servers\": {"));
  EXPECT_THAT(text, HasSubstr("\"command\": \"" + program() + "\""));

  r = sb.run({"mcp", "remove", "-client", "zed"});
  ASSERT_EQ(r.exitCode, 0) << r;
  // Removal takes out the vorlik entry but leaves an empty context_servers object and the original
  // trailing comma.
  EXPECT_EQ(sb.home.read("dotfiles/zed.json"),
            "{\n  // mine\n  \"theme\": \"One Dark\",\n  \"context_servers\": {\n  },\n}\n");
}

TEST(McpInstall, ANewProjectFolderGetsTheOrdinaryMode) {
  Sandbox sb;
  // umask can only be read by setting it, so it is set to 0 and then put straight back.
  mode_t mask = ::umask(0);
  ::umask(mask);
  RunResult r = sb.run({"mcp", "install", "-client", "vscode"});
  ASSERT_EQ(r.exitCode, 0) << r;
  // The new .vscode folder gets 0755 less the umask, as any new folder would, for example 0755
  // under umask 022. The config file inside is 0600 regardless.
  EXPECT_EQ(sb.work.mode(".vscode"), 0755u & ~mask);
  EXPECT_EQ(sb.work.mode(".vscode/mcp.json"), 0600u);
  EXPECT_THAT(sb.work.read(".vscode/mcp.json"), HasSubstr("\"type\": \"stdio\""));
}

TEST(McpInstall, GeminiTakesTheProjectFileWhenAsked) {
  Sandbox sb;
  // -project-scope sends gemini's entry to the project's .gemini/settings.json, with a 600000
  // timeout, and nothing goes to the home folder.
  RunResult r = sb.run({"mcp", "install", "-client", "gemini", "-project-scope"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_THAT(sb.work.read(".gemini/settings.json"), HasSubstr("\"timeout\": 600000"));
  EXPECT_FALSE(sb.home.exists(".gemini"));
  r = sb.run({"mcp", "install", "-client", "cursor", "-project-scope"});
  // cursor with -project-scope fails and also leaves the home untouched.
  EXPECT_NE(r.exitCode, 0) << r;
  EXPECT_FALSE(sb.home.exists(".cursor"));
}

TEST(McpInstall, RefusesAFileInvalidInItsFormatWritingNothing) {
  struct Case {
    std::string client, file, text;
  } cases[] = {
      {"codex", ".codex/config.toml", "[a]\nb = \n"},
      {"windsurf", ".codeium/windsurf/mcp_config.json", "{\"mcpServers\": {,}}"},
  };
  for (const Case& c : cases) {
    Sandbox sb;
    sb.home.write(c.file, c.text, 0600);
    for (std::string verb : {"install", "remove"}) {
      RunResult r = sb.run({"mcp", verb, "-client", c.client});
      EXPECT_NE(r.exitCode, 0) << r;
      EXPECT_THAT(r.err, HasSubstr(sb.home.file(c.file))) << r;
      // Both install and remove fail, name the file's full path on standard error, and leave its
      // bytes as they were.
      EXPECT_EQ(sb.home.read(c.file), c.text);
    }
  }
}

TEST(McpInstall, PrintAndTheListWriteNothing) {
  Sandbox sb;
  RunResult r = sb.run({"mcp", "install", "-client", "codex", "-print"});
  ASSERT_EQ(r.exitCode, 0) << r;
  // -print writes the codex TOML fragment to standard output only; the .codex folder is never
  // created.
  EXPECT_EQ(r.out, "[mcp_servers.vorlik]\ncommand = \"" + program() +
                       "\"\nargs = [\"mcp\"]\ntool_timeout_sec = 600\n");
  EXPECT_FALSE(sb.home.exists(".codex"));

  // The folders made here are what put codex and windsurf in the list; cursor, which has none, is
  // left out.
  sb.home.write(".codex/auth.json", "{}");
  sb.home.write(".codeium/windsurf/x", "");
  r = sb.run({"mcp", "install", "-read-only"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_THAT(r.out, HasSubstr("codex: " + sb.home.file(".codex/config.toml") +
                               "\n[mcp_servers.vorlik]\n"));
  EXPECT_THAT(r.out, HasSubstr("windsurf: " + sb.home.file(".codeium/windsurf/mcp_config.json") +
                               "\n\"vorlik\": {"));
  // -read-only is carried into the printed entries as one of their arguments.
  EXPECT_THAT(r.out, HasSubstr("\"-read-only\""));
  EXPECT_THAT(r.out, Not(HasSubstr("cursor:")));
  EXPECT_FALSE(sb.home.exists(".codex/config.toml"));
  EXPECT_FALSE(sb.home.exists(".codeium/windsurf/mcp_config.json"));
}

TEST(McpInstall, CodexKeepsTheRestOfItsFile) {
  Sandbox sb;
  const std::string before = "# codex\nmodel = \"o3\"\n\n[profiles.fast]\nmodel = \"mini\"\n";
  sb.home.write(".codex/config.toml", before, 0600);
  RunResult r = sb.run({"mcp", "install", "-client", "codex"});
  ASSERT_EQ(r.exitCode, 0) << r;
  // Install appends a blank line and then the vorlik section, leaving the comment, the model line
  // and the other table as they were.
  EXPECT_EQ(sb.home.read(".codex/config.toml"),
            before + "\n[mcp_servers.vorlik]\ncommand = \"" + program() +
                "\"\nargs = [\"mcp\"]\ntool_timeout_sec = 600\n");
  r = sb.run({"mcp", "install", "-client", "codex"});
  // A second install finds the section and reports "Already there".
  EXPECT_THAT(r.out, HasSubstr("Already there"));
  r = sb.run({"mcp", "remove", "-client", "codex"});
  ASSERT_EQ(r.exitCode, 0) << r;
  // Remove restores the file to exactly its original bytes.
  EXPECT_EQ(sb.home.read(".codex/config.toml"), before);
}

}  // namespace
}  // namespace vorlik::test
