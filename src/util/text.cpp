/*
 * Byte-level helpers for UTF-8 text: decoding and counting code points, trimming, splitting,
 * quoting, slugs, word wrapping, durations, sizes, and making terminal or log output fit to show.
 * Nearly all of them go through decodeCodePoint, which reports an undecodable byte as U+FFFD with
 * length 1, so callers can tell it from a real U+FFFD (length 3) and show it as \xNN. The cleaning
 * functions find escape sequences with escapeSequenceEnd and either drop them or keep colour
 * codes.
 */
#include "util/text.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

namespace vorlik {
namespace {

bool isAsciiSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// False for code points %q escapes: controls, separators other than the space, format
// characters, private use and noncharacters.
bool isPrintable(uint32_t cp) {
  static constexpr std::pair<uint32_t, uint32_t> hidden[] = {
      {0x00, 0x1F},       {0x7F, 0xA0},       {0xAD, 0xAD},       {0x600, 0x605},
      {0x61C, 0x61C},     {0x6DD, 0x6DD},     {0x70F, 0x70F},     {0x890, 0x891},
      {0x8E2, 0x8E2},     {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},
      {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},
      {0xE000, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},
      {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
      {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  // The mask catches the last two code points of every plane at once, the noncharacters ending in
  // FFFE and FFFF.
  if ((cp & 0xFFFE) == 0xFFFE) {
    return false;
  }
  for (const auto& [lo, hi] : hidden) {
    if (cp >= lo && cp <= hi) {
      return false;
    }
  }
  return true;
}

bool isUnicodeSpace(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

}  // namespace

uint32_t decodeCodePoint(std::string_view s, size_t i, size_t& len) {
  // s[i] must exist: i has to be below s.size().
  unsigned char c = static_cast<unsigned char>(s[i]);
  len = 1;
  if (c < 0x80) {
    return c;
  }
  // The lead byte gives the sequence length; continuation bytes, the overlong two-byte leads 0xC0
  // and 0xC1, and bytes from 0xF5 up cannot start a sequence.
  size_t n = c >= 0xF5 ? 0 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  if (n == 0 || i + n > s.size()) {
    return 0xFFFD;
  }
  // Example: C3 A9 gives n=2, cp = 0xC3 & 0x1F = 3, then (3 << 6) | 0x29 = 0xE9.
  uint32_t cp = c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    unsigned char b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      return 0xFFFD;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // Rejects overlong three- and four-byte forms, values past U+10FFFF and encoded surrogates; len
  // stays 1 so the caller steps a single byte.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0xFFFD;
  }
  len = n;
  return cp;
}

std::string_view trimSpaceView(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    size_t len;
    uint32_t cp = decodeCodePoint(s, b, len);
    if (!isUnicodeSpace(cp)) {
      break;
    }
    b += len;
  }
  size_t e = s.size();
  while (e > b) {
    // Step back to the start of the last code point.
    size_t start = e - 1;
    // At most three continuation bytes are passed over, and never past b, where the leading trim
    // stopped.
    while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && e - start < 4) {
      --start;
    }
    size_t len;
    uint32_t cp = decodeCodePoint(s, start, len);
    // The sequence must end exactly at e; a stray continuation byte or an invalid byte there is
    // not space, so trimming stops.
    if (start + len != e || !isUnicodeSpace(cp)) {
      break;
    }
    e = start;
  }
  return s.substr(b, e - b);
}

std::string trimSpace(std::string_view s) {
  return std::string(trimSpaceView(s));
}

std::string toLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // ASCII letters only; every other byte, UTF-8 sequences included, passes through unchanged.
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

std::string toUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return out;
}

std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    // Every separator ends a piece, so "a,,b" gives three strings and an empty text gives one
    // empty string.
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, p - start));
    start = p + 1;
  }
}

std::vector<std::string> fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    // Only ASCII white space splits; runs collapse, and leading or trailing space yields no empty
    // field.
    while (i < s.size() && isAsciiSpace(static_cast<unsigned char>(s[i]))) {
      ++i;
    }
    size_t start = i;
    while (i < s.size() && !isAsciiSpace(static_cast<unsigned char>(s[i]))) {
      ++i;
    }
    if (i > start) {
      out.emplace_back(s.substr(start, i - start));
    }
  }
  return out;
}

std::string oneLine(std::string_view s) {
  // Without a line break the text comes back unchanged, leading and trailing blanks included.
  if (s.find_first_of("\r\n") == std::string_view::npos) {
    return std::string(s);
  }
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (!blank(s[i])) {
      out += s[i++];
      continue;
    }
    size_t end = i;
    bool breaks = false;
    while (end < s.size() && blank(s[end])) {
      breaks = breaks || s[end] == '\r' || s[end] == '\n';
      ++end;
    }
    // Only a run that holds a line break is a join; blanks within a line are the sender's.
    if (!breaks) {
      out.append(s.substr(i, end - i));
    } else if (i != 0 && end != s.size()) {
      out += ' ';
    }
    i = end;
  }
  // Runs without a break at either end were copied above, so "  a\nb" becomes "a b" only here.
  return std::string(trimSpaceView(out));
}

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  // -1 marks a byte that is not a hex digit.
  return -1;
}

size_t utf8SequenceLength(std::string_view s, size_t i) {
  size_t len;
  decodeCodePoint(s, i, len);
  // Zero for an ASCII byte or one that does not start a valid sequence; otherwise 2 to 4.
  return len > 1 ? len : 0;
}

size_t codePointCount(std::string_view s) {
  // ASCII runs, eight bytes at a time: table cells are mostly ASCII.
  size_t i = 0;
  // A block with no byte at or above 0x80 holds eight one-byte code points, so n starts at the
  // count of bytes passed.
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t v;
    std::memcpy(&v, s.data() + i, 8);
    if ((v & 0x8080808080808080ULL) != 0) {
      break;
    }
  }
  size_t n = i;
  for (; i < s.size();) {
    size_t len;
    // An invalid byte counts as one code point, since decodeCodePoint then reports length 1.
    decodeCodePoint(s, i, len);
    i += len;
    ++n;
  }
  return n;
}

std::string padRight(std::string_view s, size_t width) {
  std::string out(s);
  size_t n = codePointCount(s);
  // Width is counted in code points, not screen columns; a longer text is returned whole.
  if (n < width) {
    out.append(width - n, ' ');
  }
  return out;
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    size_t len;
    uint32_t cp = decodeCodePoint(s, i, len);
    unsigned char c = static_cast<unsigned char>(s[i]);
    // An undecodable byte reports U+FFFD with length 1; a real U+FFFD is three bytes long and is
    // printed as itself.
    if (cp == 0xFFFD && len == 1 && c >= 0x80) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\a') {
      out += "\\a";
    } else if (c == '\b') {
      out += "\\b";
    } else if (c == '\f') {
      out += "\\f";
    } else if (c == '\v') {
      out += "\\v";
    } else if (cp < 0x20 || cp == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
      out += buf;
    } else if (!isPrintable(cp)) {
      char buf[12];
      std::snprintf(buf, sizeof buf, cp < 0x10000 ? "\\u%04x" : "\\U%08x",
                    static_cast<unsigned>(cp));
      out += buf;
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string slugify(std::string_view text) {
  std::string t = toLower(trimSpace(text));
  std::string out;
  for (char c : t) {
    // Only ASCII letters and digits survive; other bytes, UTF-8 included, are dropped. Example: "
    // Hello, World_2 " gives "hello-world-2".
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += c;
    } else if (c == ' ' || c == '-' || c == '_') {
      // A dash is never leading or doubled, so a run like " - " becomes one dash.
      if (!out.empty() && out.back() != '-') {
        out += '-';
      }
    }
  }
  if (!out.empty() && out.back() == '-') {
    out.pop_back();
  }
  size_t b = out.find_first_not_of('-');
  if (b == std::string::npos) {
    return "";
  }
  size_t e = out.find_last_not_of('-');
  return out.substr(b, e - b + 1);
}

std::vector<std::string> wrap(std::string_view text, size_t width) {
  std::vector<std::string> lines;
  for (const std::string& para : split(text, '\n')) {
    std::string line;
    for (const std::string& word : fields(para)) {
      if (line.empty()) {
        line = word;
      } else if (line.size() + 1 + word.size() <= width) {
        line += ' ';
        line += word;
      } else {
        lines.push_back(line);
        line = word;
      }
    }
    // Pushed even when empty, so a blank line in the text stays a blank line.
    lines.push_back(line);
  }
  return lines;
}

namespace {

// Reads a decimal number (digits, optionally a point and more digits) off the front of `s`.
std::optional<long double> takeDecimal(std::string_view& s) {
  size_t digits = 0;
  long double value = 0;
  bool seenDigit = false;
  while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') {
    value = value * 10 + (s[digits] - '0');
    seenDigit = true;
    ++digits;
  }
  // A point needs a digit on at least one side: "5." and ".5" are read, "." is not and leaves s as
  // it was.
  if (digits < s.size() && s[digits] == '.') {
    ++digits;
    long double scale = 0.1L;
    while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') {
      value += (s[digits] - '0') * scale;
      scale /= 10;
      seenDigit = true;
      ++digits;
    }
  }
  if (!seenDigit) {
    return std::nullopt;
  }
  s.remove_prefix(digits);
  return value;
}

}  // namespace

std::optional<std::chrono::nanoseconds> parseDuration(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare zero, signed or not, is the only number allowed without a unit.
  if (s == "0") {
    return std::chrono::nanoseconds(0);
  }
  if (s.empty()) {
    return std::nullopt;
  }
  struct Unit {
    std::string_view name;
    long double ns;
  };
  static constexpr Unit kUnits[] = {{"ns", 1.0L},      {"us", 1e3L},  {"\u00b5s", 1e3L},
                                    {"\u03bcs", 1e3L}, {"ms", 1e6L},  {"s", 1e9L},
                                    {"m", 60e9L},      {"h", 3600e9L}};
  // Example: "1h30m" adds 3600e9 and 30 × 60e9 for 5.4e12 ns; "1.5ms" gives 1.5e6.
  long double total = 0;
  while (!s.empty()) {
    std::optional<long double> value = takeDecimal(s);
    if (!value) {
      return std::nullopt;
    }
    const Unit* unit = nullptr;
    // The longest unit that matches: "ms" before "m".
    for (const Unit& u : kUnits) {
      if (s.starts_with(u.name) && (unit == nullptr || u.name.size() > unit->name.size())) {
        unit = &u;
      }
    }
    if (unit == nullptr) {
      return std::nullopt;
    }
    s.remove_prefix(unit->name.size());
    total += *value * unit->ns;
    // The sum is checked after each term so it stays under the int64_t limit and the cast below
    // stays in range.
    if (total > 9.2e18L) {
      return std::nullopt;
    }
  }
  // The cast drops any fraction of a nanosecond, toward zero.
  auto ns = static_cast<int64_t>(total);
  return std::chrono::nanoseconds(negative ? -ns : ns);
}

std::string formatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) {
    return "0s";
  }
  std::string sign = ns < 0 ? "-" : "";
  // Negated in unsigned arithmetic: -ns overflows for the most negative duration.
  uint64_t u = ns < 0 ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  // Pads the remainder to `digits` places and drops trailing zeros: fraction(1500, 1000, 3) gives
  // "1.5", fraction(1005, 1000, 3) gives "1.005".
  auto fraction = [](uint64_t v, uint64_t unit, int digits) {
    std::string s = std::to_string(v / unit);
    uint64_t rest = v % unit;
    if (rest != 0) {
      std::string f = std::to_string(rest);
      f = std::string(static_cast<size_t>(digits) - f.size(), '0') + f;
      while (!f.empty() && f.back() == '0') {
        f.pop_back();
      }
      s += "." + f;
    }
    return s;
  };
  if (u < 1000) {
    return sign + std::to_string(u) + "ns";
  }
  if (u < 1000000) {
    return sign + fraction(u, 1000, 3) + "µs";
  }
  if (u < 1000000000) {
    return sign + fraction(u, 1000000, 6) + "ms";
  }
  // From one second up, hours and minutes are whole and only the seconds keep a fraction: 90 s
  // gives "1m30s", one hour gives "1h0m0s".
  uint64_t secsTotal = u / 1000000000;
  uint64_t h = secsTotal / 3600;
  uint64_t m = (secsTotal / 60) % 60;
  std::string secs = fraction(u % 60000000000ULL, 1000000000, 9);
  std::string out = sign;
  if (h > 0) {
    out += std::to_string(h) + "h";
  }
  if (h > 0 || m > 0) {
    out += std::to_string(m) + "m";
  }
  return out + secs + "s";
}

}  // namespace vorlik

namespace vorlik {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void appendByteEscape(std::string& out, unsigned char b) {
  out += "\\x";
  out += kHexDigits[b >> 4];
  out += kHexDigits[b & 0xF];
}

bool isC0OrDel(unsigned char b) {
  return b < 0x20 || b == 0x7F;
}

// Whether the code point at s[i] (of byte length `len`) is a C1 control.
bool isC1(uint32_t cp, size_t len) {
  // A lone byte 0x80–0x9F fails to decode, so only a two-byte sequence yields a C1 control.
  return len == 2 && cp >= 0x80 && cp <= 0x9F;
}

// Where the escape sequence starting with ESC at s[i] ends (one past its last byte), or npos
// when it runs off the end.
size_t escapeSequenceEnd(std::string_view s, size_t i) {
  // An ESC as the last byte has no sequence yet.
  if (i + 1 >= s.size()) {
    return std::string_view::npos;
  }
  char kind = s[i + 1];
  if (kind == '[') {
    // CSI: parameter and intermediate bytes, then one final byte in @..~.
    for (size_t k = i + 2; k < s.size(); ++k) {
      unsigned char b = static_cast<unsigned char>(s[k]);
      if (b >= 0x40 && b <= 0x7E) {
        return k + 1;
      }
      // Parameter and intermediate bytes lie in 0x20–0x3F; any other byte ends the sequence
      // without joining it, so it is read again as ordinary text.
      if (b < 0x20 || b > 0x3F) {
        // Not a CSI byte: the sequence is broken off here.
        return k;
      }
    }
    return std::string_view::npos;
  }
  if (kind == ']' || kind == 'P' || kind == 'X' || kind == '^' || kind == '_') {
    // A string (title, device control, …) up to BEL or ESC \.
    for (size_t k = i + 2; k < s.size(); ++k) {
      if (s[k] == '\a') {
        return k + 1;
      }
      if (s[k] == '\x1b') {
        // ESC \ ends the string; another ESC cuts it short and starts a sequence of its own.
        if (k + 1 >= s.size()) {
          return std::string_view::npos;
        }
        // Returning k leaves the new ESC to be read as a sequence of its own.
        return s[k + 1] == '\\' ? k + 2 : k;
      }
    }
    return std::string_view::npos;
  }
  // Two-byte forms, with any intermediate bytes (ESC ( B and the like).
  size_t k = i + 1;
  // Example: ESC ( B passes over "(" and ends after "B"; ESC 7 ends after "7".
  while (k < s.size() && static_cast<unsigned char>(s[k]) >= 0x20 &&
         static_cast<unsigned char>(s[k]) <= 0x2F) {
    ++k;
  }
  return k < s.size() ? k + 1 : std::string_view::npos;
}

bool isSgr(std::string_view seq) {
  // A CSI whose final byte is "m" and whose parameters are only digits, ";" or ":"; ESC [ m with
  // none also counts.
  if (seq.size() < 3 || seq[1] != '[' || seq.back() != 'm') {
    return false;
  }
  for (char c : seq.substr(2, seq.size() - 3)) {
    if (!((c >= '0' && c <= '9') || c == ';' || c == ':')) {
      return false;
    }
  }
  return true;
}

}  // namespace

// Scans without allocating, so visibleText can return a plain copy when nothing would change. A
// tab is always kept, a newline only with keepNewlines.
bool needsVisibleText(std::string_view s, bool keepNewlines) {
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b >= 0x80) {
      size_t len;
      uint32_t cp = decodeCodePoint(s, i, len);
      if ((cp == 0xFFFD && len == 1) || isC1(cp, len)) {
        return true;
      }
      // Skips the rest of the sequence; the loop's ++i moves past its last byte.
      i += len - 1;
    } else if (isC0OrDel(b) && b != '\t' && !(keepNewlines && b == '\n')) {
      return true;
    }
  }
  return false;
}

std::string visibleText(std::string_view s, bool keepNewlines) {
  if (!needsVisibleText(s, keepNewlines)) {
    return std::string(s);
  }
  std::string out;
  out.reserve(s.size() + 16);
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (isC0OrDel(b) && b != '\t' && !(keepNewlines && b == '\n')) {
        appendByteEscape(out, b);
      } else {
        out += static_cast<char>(b);
      }
      continue;
    }
    size_t len;
    uint32_t cp = decodeCodePoint(s, i, len);
    if (cp == 0xFFFD && len == 1) {
      appendByteEscape(out, b);
    } else if (isC1(cp, len)) {
      out += "\\u00";
      out += kHexDigits[cp >> 4];
      out += kHexDigits[cp & 0xF];
    } else {
      out.append(s.substr(i, len));
    }
    i += len - 1;
  }
  return out;
}

namespace {

// keepSgrOnly's cleaning, with the colours kept or dropped like every other sequence.
std::string cleanedLogText(std::string_view s, bool keepColours) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b == 0x1B) {
      size_t end = escapeSequenceEnd(s, i);
      if (end == std::string_view::npos) {
        // An escape sequence cut off by the end of the text ends the output there; nothing from
        // the ESC on is kept.
        break;
      }
      std::string_view seq = s.substr(i, end - i);
      if (keepColours && isSgr(seq)) {
        out.append(seq);
      }
      i = end;
      continue;
    }
    if (b < 0x80) {
      // A carriage return is kept only right before a line feed, so CRLF endings survive while a
      // lone CR is dropped like the other controls.
      bool crlf = b == '\r' && i + 1 < s.size() && s[i + 1] == '\n';
      if (!isC0OrDel(b) || b == '\t' || b == '\n' || crlf) {
        out += static_cast<char>(b);
      }
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp = decodeCodePoint(s, i, len);
    // Unlike visibleText, controls here are dropped rather than escaped; only undecodable bytes
    // become \xNN.
    if (cp == 0xFFFD && len == 1) {
      appendByteEscape(out, b);
    } else if (!isC1(cp, len)) {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

}  // namespace

std::string keepSgrOnly(std::string_view s) {
  return cleanedLogText(s, true);
}

std::string plainLogText(std::string_view s) {
  return cleanedLogText(s, false);
}

std::string humanSize(uint64_t n) {
  // printf rounds the binary value correctly, exact ties to even.
  char buf[64];
  // Units are powers of 1024; KB shows no decimal, so 1536 (1.5) rounds to even and reads "2 KB",
  // while 1023 reads "1023 B".
  double d = static_cast<double>(n);
  if (n >= 1073741824ULL) {
    std::snprintf(buf, sizeof buf, "%.1f GB", d / 1073741824.0);
  } else if (n >= 1048576ULL) {
    std::snprintf(buf, sizeof buf, "%.1f MB", d / 1048576.0);
  } else if (n >= 1024ULL) {
    std::snprintf(buf, sizeof buf, "%.0f KB", d / 1024.0);
  } else {
    // Below 1024, n fits an int.
    std::snprintf(buf, sizeof buf, "%d B", static_cast<int>(n));
  }
  return buf;
}

}  // namespace vorlik
