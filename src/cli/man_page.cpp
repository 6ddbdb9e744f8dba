/*
 * Renders the program's manual page in roff from the same tables that drive the usage screen: the
 * command registry, the global options, the exit-status table and the resource catalogue. It also
 * takes a settings table read out of the README's Markdown. Every piece of prose passes through
 * roffText, which turns backtick and asterisk marks into font changes and escapes what roff would
 * act on. Non-ASCII text is decoded by nextCodePoint and written by glyph. manPage joins the
 * sections in order, from NAME through FILES.
 */
#include "cli/man_page.h"

#include <fmt/format.h>

#include "cli/registry.h"
#include "core/exit_codes.h"
#include "core/version.h"
#include "resources/catalogue.h"
#include "util/text.h"

namespace vorlik {
namespace {

// The code point of the UTF-8 sequence starting at `s[i]`, advancing `i` past it; a broken
// sequence gives U+FFFD for its first byte.
char32_t nextCodePoint(std::string_view s, size_t& i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char lead = byte(i);
  // The lead byte gives the count of continuation bytes. A byte below 0xC0 here is a stray
  // continuation byte, since roffText calls this only for bytes of 0x80 and up.
  size_t extra = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
  if (extra == 0 || i + extra >= s.size()) {
    ++i;
    return 0xFFFD;
  }
  // The mask keeps the lead byte's payload bits: 0x1F, 0x0F or 0x07. For an em dash, E2 80 94, the
  // steps are 0xE2 & 0x0F = 2, then (2 << 6) | 0x00 = 0x80, then (0x80 << 6) | 0x14 = 0x2014.
  char32_t cp = lead & (0x3Fu >> extra);
  for (size_t k = 1; k <= extra; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) {
      // Only the lead byte is consumed, so the byte that broke the sequence is examined again on
      // its own.
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (byte(i + k) & 0x3Fu);
  }
  i += extra + 1;
  return cp;
}

// A character outside ASCII as roff: the common punctuation by the names every output device
// knows (an ASCII terminal too), anything else by its code point.
std::string glyph(char32_t cp) {
  switch (cp) {
    case U'\u2014':
      return "\\(em";
    case U'\u2013':
      return "\\(en";
    case U'\u2026':
      return "...";
    case U'\u2018':
      return "\\(oq";
    case U'\u2019':
      return "\\(cq";
    case U'\u201C':
      return "\\(lq";
    case U'\u201D':
      return "\\(rq";
    default:
      // At least four upper-case hex digits, so U+00E9 becomes \[u00E9].
      return fmt::format("\\[u{:04X}]", static_cast<uint32_t>(cp));
  }
}

// The cells of one Markdown table line "| a | b |", trimmed.
std::vector<std::string> tableCells(std::string_view line) {
  std::string_view body = trimSpaceView(line);
  // The caller has already checked that the line starts with '|'; the trailing bar is optional.
  // For example, "| A | b |" gives A and b.
  body.remove_prefix(1);
  if (body.ends_with('|')) {
    body.remove_suffix(1);
  }
  std::vector<std::string> cells;
  for (const std::string& cell : split(body, '|')) {
    cells.push_back(trimSpace(cell));
  }
  return cells;
}

// A usage line "  deploy [-name NAME]     Create the app…" as its synopsis and its description.
std::pair<std::string_view, std::string_view> splitUsageLine(std::string_view line) {
  line = trimSpaceView(line);
  // The first run of two spaces separates synopsis from description: "  scale N      Set replicas"
  // gives "scale N" and "Set replicas". A line without such a run is all synopsis.
  size_t gap = line.find("  ");
  if (gap == std::string_view::npos) {
    return {line, {}};
  }
  return {line.substr(0, gap), trimSpaceView(line.substr(gap))};
}

// "Also: \fBaccount\fR." for a command's other words; empty when it has none.
std::string otherSpellings(const CommandRow& row) {
  std::string out;
  for (size_t i = 1; i < row.words.size(); ++i) {
    out += (out.empty() ? "Also: " : ", ") + roffText("`" + std::string(row.words[i]) + "`");
  }
  // For the accounts row this yields ".br\nAlso: \fBaccount\fR.\n".
  return out.empty() ? out : ".br\n" + out + ".\n";
}

std::string commandEntries(const CommandRow& row) {
  std::string out;
  // A row with no usage lines, such as help, still gets one entry made from its first word and its
  // completion summary.
  if (row.usageLines.empty()) {
    out += ".TP\n.B " + roffText(row.words.front()) + "\n" + roffText(row.completionSummary) + "\n";
  }
  for (std::string_view line : row.usageLines) {
    auto [synopsis, description] = splitUsageLine(line);
    out += ".TP\n.B " + roffText(synopsis) + "\n" + roffText(description) + "\n";
  }
  if (!row.manFlags.empty()) {
    // .RS and .RE indent the flags under the command's last entry. Each meaning gets its closing
    // period here, since the flag tables leave it out.
    out += ".RS\n";
    for (const auto& [flag, meaning] : row.manFlags) {
      out += ".TP\n" + roffText(flag) + "\n" + roffText(meaning) + ".\n";
    }
    out += ".RE\n";
  }
  return out + otherSpellings(row);
}

std::string resourceSection() {
  std::string names;
  for (const Resource& r : catalogue()) {
    names += (names.empty() ? "" : ", ") + roffText("`" + std::string(r.name) + "`");
  }
  return ".SS Resources\n"
         "Each kind takes " +
         roffText("`list`, `get`, `create`, `update` and `delete`") + " plus its own verbs;\n" +
         roffText("`vorlik` *RESOURCE*") +
         " with no verb lists its commands.\nThe kinds: " + names + ".\n";
}

std::string commandSections() {
  std::string out = ".SH COMMANDS\n";
  for (std::string_view group : kUsageGroups) {
    // The resource kinds go just before the last group's heading, the same place the usage screen
    // puts them.
    if (group == kUsageGroups[std::size(kUsageGroups) - 1]) {
      out += resourceSection();
    }
    out += ".SS " + roffText(group) + "\n";
    for (const CommandRow& row : commandRegistry()) {
      // Rows off the usage screen that still run (help) go with the last heading.
      bool ungrouped = row.group.empty() && row.run != nullptr && !row.hidden;
      // Of the registry's rows, help is one this matches; skill has no handler and mcp is hidden.
      if (row.group == group || (ungrouped && group == kUsageGroups[std::size(kUsageGroups) - 1])) {
        out += commandEntries(row);
      }
    }
  }
  return out;
}

std::string optionSection() {
  std::string out = ".SH GLOBAL OPTIONS\nRead wherever they stand on the command line.\n";
  for (const GlobalOptionRow& opt : globalOptions()) {
    std::string spellings;
    for (std::string_view s : opt.spellings) {
      spellings += (spellings.empty() ? "" : ", ") + roffText("`" + std::string(s) + "`");
      // The argument follows every spelling, so -app gives \fB\-app\fR \fINAME\fR, \fB\-\-app\fR
      // \fINAME\fR.
      if (!opt.argument.empty()) {
        spellings += " " + roffText("*" + std::string(opt.argument) + "*");
      }
    }
    out += ".TP\n" + spellings + "\n" + roffText(opt.meaning) + ".\n";
  }
  return out;
}

std::string exitSection() {
  std::string out = ".SH EXIT STATUS\n";
  for (const ExitStatusRow& row : exitStatusTable()) {
    std::string meaning(row.meaning);
    meaning[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(meaning[0])));
    out += fmt::format(".TP\n.B {}\n{}.\n", exitStatus(row.code), roffText(meaning));
  }
  return out;
}

std::string environmentSection(const std::vector<MarkdownRow>& settings) {
  std::string out = ".SH ENVIRONMENT\n";
  for (const MarkdownRow& row : settings) {
    out += ".TP\n" + roffText(row.key) + "\n" + roffText(row.meaning) + "\n";
  }
  return out;
}

}  // namespace

std::vector<MarkdownRow> settingsTable(std::string_view readme) {
  std::vector<MarkdownRow> rows;
  bool inSection = false;
  int tableLine = 0;
  for (const std::string& line : split(readme, '\n')) {
    std::string_view l = trimSpaceView(line);
    if (l.starts_with("#")) {
      // Once a table has been read, any heading ends the scan. Otherwise the heading decides
      // whether the lines after it belong to the exact "## Settings" heading; a deeper heading
      // ends the section too.
      if (inSection && tableLine > 0) {
        break;
      }
      inSection = l == "## Settings";
      continue;
    }
    if (!inSection || !l.starts_with('|')) {
      // The first non-table line after the table ends it, so only the first table under the
      // heading is read. Blank lines before the table are skipped.
      if (tableLine > 0) {
        break;
      }
      continue;
    }
    // The header and the rule under it.
    if (++tableLine <= 2) {
      continue;
    }
    auto cells = tableCells(l);
    // Rows with fewer than two cells are dropped, and cells past the second are ignored.
    if (cells.size() >= 2) {
      rows.push_back({cells[0], cells[1]});
    }
  }
  return rows;
}

std::string roffText(std::string_view text) {
  std::string out;
  bool code = false;
  bool italic = false;
  for (size_t i = 0; i < text.size();) {
    char c = text[i];
    if (static_cast<unsigned char>(c) >= 0x80) {
      out += glyph(nextCodePoint(text, i));
      continue;
    }
    ++i;
    // Asterisks inside a code span stay literal. Turning either span off writes \fR, which goes
    // back to the roman font.
    if (c == '`' || (c == '*' && !code)) {
      bool& on = c == '`' ? code : italic;
      on = !on;
      out += on ? (c == '`' ? "\\fB" : "\\fI") : "\\fR";
    } else if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else if ((c == '.' || c == '\'') && (out.empty() || out.back() == '\n')) {
      out += "\\&";
      out += c;
    } else {
      out += c;
    }
  }
  // An unclosed span is closed here so the font does not run on into the next roff line.
  if (code || italic) {
    out += "\\fR";
  }
  return out;
}

std::string manPage(const std::vector<MarkdownRow>& settings) {
  std::string out = fmt::format(".TH VORLIK 1 \"\" \"vorlik {}\" \"User Commands\"\n", version);
  out += ".SH NAME\nvorlik \\- your whole cloud from the terminal\n";
  out += ".SH SYNOPSIS\n.B vorlik\n.I command\n.RI [ arguments ]\n.RI [ options ]\n";
  out +=
      ".SH DESCRIPTION\n.B vorlik\n"
      "drives the control plane of a hosted container platform from a terminal:\n"
      "sign in, deploy the current folder through a guided checklist, follow builds\n"
      "and rollouts, manage apps, and reach every other resource kind through one\n"
      "generic command family.\n"
      "Output is for people by default and for programs with\n.BR \\-json ;\n"
      "the exit status tells the kind of failure.\n"
      "Before a command runs, the program makes sure it is the newest release.\n";
  out += commandSections();
  out += optionSection();
  out += exitSection();
  out += environmentSection(settings);
  out +=
      ".SH FILES\n.TP\n.I ~/.vorlik/config\nThe control plane, token and accounts of this "
      "machine.\n";
  return out;
}

}  // namespace vorlik
