/*
 * Checks how the man page is built. roffText turns the Markdown-style text of summaries into roff.
 * settingsTable reads the environment rows out of a README's Settings section. manPage lays out
 * the title, sections, commands, global options, exit codes and those rows, and its entries show
 * the same escaping.
 */
#include "cli/man_page.h"

#include <gtest/gtest.h>

namespace vorlik::test {
namespace {

// Backticks become bold and single stars italic, each closed with \fR; an unclosed backtick is
// closed at the end, and a star inside backticks stays literal. Hyphens become \-, a backslash
// becomes \e, and a line starting with . or ' gets \& so roff does not read it as a request. The
// ellipsis, em dash and curly quotes map to roff names, and other non-ASCII characters map to
// \[uXXXX]. Each byte of an invalid or cut-off UTF-8 sequence becomes \[uFFFD].
TEST(RoffText, EscapesWhatRoffWouldReadAsMarkup) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain words", "plain words"},
      {"`-json` output", "\\fB\\-json\\fR output"},
      {"-app *NAME*", "\\-app \\fINAME\\fR"},
      {"a\\b", "a\\eb"},
      {".vorlik-apps at the start", "\\&.vorlik\\-apps at the start"},
      {"'quoted' at the start", "\\&'quoted' at the start"},
      {"in .the middle", "in .the middle"},
      {"key=value…", "key=value..."},
      {"out of date — 0.9.0", "out of date \\(em 0.9.0"},
      {"‘one’ “two”", "\\(oqone\\(cq \\(lqtwo\\(rq"},
      {"café", "caf\\[u00E9]"},
      {"`*` inside code", "\\fB*\\fR inside code"},
      {"`unclosed", "\\fBunclosed\\fR"},
      {"bad \xff byte", "bad \\[uFFFD] byte"},
      {"cut \xe2\x80", "cut \\[uFFFD]\\[uFFFD]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(roffText(c.in), c.want) << c.in;
  }
}

// Only the first table after "## Settings" counts: an earlier table, and one after intervening
// prose, are ignored. The header and separator rows are skipped, and the key cell keeps its
// backticks. Without a table there, the result is empty.
TEST(SettingsTable, RowsOfTheTableUnderTheSettingsHeading) {
  const std::string readme =
      "# prog\n\n"
      "| Other | table |\n|---|---|\n| `NOT_THIS` | no |\n\n"
      "## Settings\n\n"
      "| Variable | Meaning |\n"
      "|---|---|\n"
      "| `A_URL`, `A_TOKEN` | where and who |\n"
      "| `NO_COLOR` | any value turns colour off |\n"
      "\n"
      "A development build: see below.\n\n"
      "| `AFTER` | a later table |\n"
      "## Contributing\n";
  auto rows = settingsTable(readme);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].key, "`A_URL`, `A_TOKEN`");
  EXPECT_EQ(rows[0].meaning, "where and who");
  EXPECT_EQ(rows[1].key, "`NO_COLOR`");
  EXPECT_EQ(rows[1].meaning, "any value turns colour off");
  EXPECT_TRUE(settingsTable("# prog\n\n## Settings\n\nNone yet.\n").empty());
}

TEST(ManPage, EveryPartFromItsTable) {
  std::string page = manPage({{"`VORLIK_X`", "what `x` does"}});
  // One line each, in order: the title, then the sections.
  std::vector<std::string> sections;
  size_t at = 0;
  for (const char* want :
       {".TH VORLIK 1", ".SH NAME\n", ".SH SYNOPSIS\n", ".SH DESCRIPTION\n", ".SH COMMANDS\n",
        ".SS Account\n", ".SS Ship\n", ".SS Configure\n", ".SS Resources\n", ".SS Anything else\n",
        ".SH GLOBAL OPTIONS\n", ".SH EXIT STATUS\n", ".SH ENVIRONMENT\n"}) {
    // Each search starts at the previous match, so the titles must appear in this order.
    size_t found = page.find(want, at);
    ASSERT_NE(found, std::string::npos) << want << "\n" << page;
    at = found;
  }
  // Each command is a .TP entry: a bold usage line, then the escaped summary, then any aliases
  // after .br as an "Also:" line. The one row passed to manPage is the first ENVIRONMENT entry,
  // and the resource names appear bold and comma-separated.
  for (const char* entry : {
           ".TP\n.B login [\\-api URL] [\\-device]\nSign in; \\-device for a terminal with no "
           "browser\n",
           ".TP\n.B deploy all\nDeploy every path in .vorlik\\-apps\n",
           ".TP\n.B api METHOD PATH [key=value...]\nCall the control plane directly\n",
           "Several accounts on one machine\n.br\nAlso: \\fBaccount\\fR.\n",
           ".TP\n.B help\nShow the command list\n.br\nAlso: \\fB\\-h\\fR, \\fB\\-\\-help\\fR.\n",
           ".TP\n\\fB\\-app\\fR \\fINAME\\fR, \\fB\\-\\-app\\fR \\fINAME\\fR\n",
           ".TP\n.B 6\nThe project or the upload is not in shape, or this program is out of "
           "date.\n",
           ".SH ENVIRONMENT\n.TP\n\\fBVORLIK_X\\fR\nwhat \\fBx\\fR does\n",
           "\\fBdroplets\\fR, ",
       }) {
    EXPECT_NE(page.find(entry), std::string::npos) << entry << "\n" << page;
  }
  // Offered by the completion scripts but not served: not on the page.
  EXPECT_EQ(page.find("skill"), std::string::npos);
}

}  // namespace
}  // namespace vorlik::test
