// Outside text made inert for a terminal: visibleText and keepSgrOnly.
#include <gtest/gtest.h>

#include <string>

#include "util/text.h"

namespace vorlik::test {
namespace {

struct Case {
  std::string in;
  std::string want;
};

TEST(VisibleText, ShowsControlCharactersAndKeepsTextAndTab) {
  const Case cases[] = {
      {"web", "web"},
      {"", ""},
      {"a\tb", "a\tb"},
      {"\x1b]0;owned\x07\x1b[2Jfake", "\\x1b]0;owned\\x07\\x1b[2Jfake"},
      {"line\nnext\r", "line\\x0anext\\x0d"},
      {"bell\x07", "bell\\x07"},
      {"del\x7f", "del\\x7f"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      // Valid UTF-8 stays as it is.
      {"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x9a\x80", "caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x9a\x80"},
      {"\xc2\xa0nbsp", "\xc2\xa0nbsp"},
      // C1 controls as code points (U+009B is a one-character CSI).
      {"\xc2\x9b"
       "2J",
       "\\u009b2J"},
      {"\xc2\x80\xc2\x9f", "\\u0080\\u009f"},
      // Bytes that are no UTF-8: a raw 0x9b, a cut-off sequence, a lone continuation byte.
      {"\x9b"
       "2J",
       "\\x9b2J"},
      {"ab\xe6\x97", "ab\\xe6\\x97"},
      {"\x80z", "\\x80z"},
      {"\xff", "\\xff"},
      // A lone ESC at the end.
      {"end\x1b", "end\\x1b"},
      // Backslashes are text, not escapes.
      {"C:\\x1b", "C:\\x1b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(visibleText(c.in), c.want) << c.in;
    EXPECT_EQ(needsVisibleText(c.in), c.in != c.want) << c.in;
    // Nothing left to act on: a second pass changes nothing.
    EXPECT_EQ(visibleText(visibleText(c.in)), c.want) << c.in;
  }
}

TEST(VisibleText, KeepsLineFeedsWhenAsked) {
  EXPECT_EQ(visibleText("one\ntwo\r\n\x1b[2J", true), "one\ntwo\\x0d\n\\x1b[2J");
  EXPECT_FALSE(needsVisibleText("one\ntwo\n", true));
  EXPECT_TRUE(needsVisibleText("one\ntwo\n", false));
}

TEST(KeepSgrOnly, KeepsColoursAndDropsEveryOtherControl) {
  const Case cases[] = {
      {"plain text", "plain text"},
      {"", ""},
      {"\x1b[31mred\x1b[0m", "\x1b[31mred\x1b[0m"},
      {"\x1b[1;38;5;208mbold\x1b[m", "\x1b[1;38;5;208mbold\x1b[m"},
      {"\x1b[38:2:1:2:3mrgb", "\x1b[38:2:1:2:3mrgb"},
      // Clear screen, cursor moves, erase line, private modes.
      {"\x1b[2J\x1b[Hhome\x1b[10;5f\x1b[K\x1b[?25l", "home"},
      // Titles and other strings, ended by BEL or ESC backslash.
      {"\x1b]0;owned\x07title", "title"},
      {"\x1b]2;owned\x1b\\title", "title"},
      {"\x1bP+q\x1b\\dcs", "dcs"},
      // A string cut short by another sequence: that one is judged on its own.
      {"\x1b]0;x\x1b[32mgreen", "\x1b[32mgreen"},
      // Two-byte forms: charset switch, reset, save cursor.
      {"\x1b(0box\x1b"
       "c\x1b"
       "7",
       "box"},
      // A CSI that is not SGR even though it ends in m's neighbours.
      {"\x1b[>4;1mkeys", "keys"},
      // Bell, backspace, bare carriage return, DEL and C1 controls are dropped; tab and line
      // feed kept, and a carriage return before a line feed too.
      {"a\x07"
       "b\x08"
       "c\rd\x7f"
       "e",
       "abcde"},
      {"a\tb\r\nc\n", "a\tb\r\nc\n"},
      {"\xc2\x9b"
       "2Jx\xc2\x85",
       "2Jx"},
      // Valid UTF-8 kept; other bytes shown.
      {"caf\xc3\xa9 \xf0\x9f\x9a\x80", "caf\xc3\xa9 \xf0\x9f\x9a\x80"},
      {"\x9b"
       "2J",
       "\\x9b2J"},
      // Sequences cut off at the end are dropped whole.
      {"end\x1b", "end"},
      {"end\x1b[", "end"},
      {"end\x1b[31", "end"},
      {"end\x1b]0;half a title", "end"},
      {"end\x1b]0;title\x1b", "end"},
      // A broken CSI ends where its bytes stop being CSI bytes.
      {"\x1b[12\nnext", "\nnext"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(keepSgrOnly(c.in), c.want) << visibleText(c.in);
    EXPECT_EQ(keepSgrOnly(keepSgrOnly(c.in)), c.want) << visibleText(c.in);
  }
}

// True when `s` is exactly ESC [ digits-and-semicolons m: a colour and nothing else.
bool isColourSequence(const std::string& s) {
  if (s.size() < 3 || s[0] != '\x1b' || s[1] != '[' || s.back() != 'm') {
    return false;
  }
  for (size_t i = 2; i + 1 < s.size(); ++i) {
    if ((s[i] < '0' || s[i] > '9') && s[i] != ';') {
      return false;
    }
  }
  return true;
}

TEST(KeepSgrOnly, PiecesCleanedApartNeverJoinIntoASequence) {
  const std::string whole = "log \x1b]0;owned\x07 \x1b[2J \x1b[32mok\x1b[0m\n";
  for (size_t cut = 0; cut <= whole.size(); ++cut) {
    std::string joined = keepSgrOnly(whole.substr(0, cut)) + keepSgrOnly(whole.substr(cut));
    // Every ESC left starts a colour: nothing else can act on the terminal.
    for (size_t i = joined.find('\x1b'); i != std::string::npos; i = joined.find('\x1b', i + 1)) {
      size_t m = joined.find('m', i);
      ASSERT_NE(m, std::string::npos) << visibleText(joined);
      EXPECT_TRUE(isColourSequence(joined.substr(i, m + 1 - i)))
          << "cut at " << cut << ": " << visibleText(joined);
    }
    EXPECT_EQ(joined.find('\x07'), std::string::npos) << cut;
    EXPECT_EQ(joined.find("\x1b]"), std::string::npos) << cut;
    EXPECT_EQ(joined.find("\x1b[2J"), std::string::npos) << cut;
  }
}

}  // namespace
}  // namespace vorlik::test
