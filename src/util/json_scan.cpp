/*
 * Validates and walks JSON text in place, returning JsonSpan views into the input instead of
 * building values. A JsonScanner keeps a cursor p_ up to end_ and a depth_ count: enterObject or
 * enterArray, followed by nextMember or nextElement, lets a caller step into containers one entry
 * at a time, while value() validates a whole scalar or container and returns its span. Strings are
 * checked eight bytes at a time where possible, and escapes and UTF-8 one sequence at a time;
 * decodeJsonString later turns an accepted string span into its bytes. Numbers are checked for
 * syntax and refused when they overflow a double. Each span records its kind, whether escapes
 * occurred, and a simple flag meaning plain ASCII for strings and integer syntax for numbers.
 */
#include "util/json_scan.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include "util/text.h"

namespace vorlik {

namespace {

// One cap covers both the levels entered through enter() and the levels opened inside container().
constexpr int kMaxDepth = 1000;

// Bytes a string can hold as they are: everything but the quote, the
// backslash, control characters and the bytes of multi-byte sequences
// (which are validated one sequence at a time).
constexpr std::array<bool, 256> kPlainStringByte = [] {
  // Bytes outside 0x20..0x7F stay false.
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) {
    t[static_cast<size_t>(c)] = c != '"' && c != '\\';
  }
  return t;
}();

// Eight bytes at once: true when none of them needs a closer look.
inline bool allPlain(uint64_t v) {
  // hasZero sets a byte's high bit when that byte is zero, below20 does so for bytes under 0x20,
  // and v itself supplies the high bit of any non-ASCII byte; an inexact hit only sends the
  // scanner to the byte loop, which decides exactly.
  constexpr uint64_t ones = 0x0101010101010101ULL;
  constexpr uint64_t highs = 0x8080808080808080ULL;
  auto hasZero = [](uint64_t x) { return (x - ones) & ~x & highs; };
  uint64_t below20 = (v - ones * 0x20) & ~v;
  return ((below20 | v | hasZero(v ^ (ones * '"')) | hasZero(v ^ (ones * '\\'))) & highs) == 0;
}

// Reads the four hex digits at p; -1 when they are not hex digits.
long hexUnit(const char* p, const char* end) {
  // All four characters must lie before end.
  if (end - p < 4) {
    return -1;
  }
  long v = 0;
  for (int i = 0; i < 4; ++i) {
    int h = hexDigitValue(p[i]);
    if (h < 0) {
      return -1;
    }
    // Example: "00e9" gives 0xE9.
    v = v * 16 + h;
  }
  return v;
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// A number literal too large for a double (the decoder refuses those; tiny
// ones merely read as zero). Out of range either way, the magnitude's
// decimal exponent tells which.
bool overflowsDouble(std::string_view literal) {
  const char* p = literal.data();
  const char* end = p + literal.size();
  double d;
  // from_chars reports out-of-range for overflow and underflow alike; only then is the magnitude
  // worked out by hand.
  if (std::from_chars(p, end, d).ec != std::errc::result_out_of_range) {
    return false;
  }
  if (*p == '-') {
    ++p;
  }
  long long magnitude = 0;  // the value lies below 10^magnitude
  if (*p != '0') {
    while (p < end && isDigit(*p)) {
      ++magnitude;
      ++p;
    }
  } else {
    ++p;
  }
  if (p < end && *p == '.') {
    ++p;
    if (magnitude == 0) {
      while (p < end && *p == '0') {
        --magnitude;
        ++p;
      }
    }
    while (p < end && isDigit(*p)) {
      ++p;
    }
  }
  long long exponent = 0;
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    bool negative = *p == '-';
    if (*p == '-' || *p == '+') {
      ++p;
    }
    for (; p < end; ++p) {
      // Capped at 1e9 so a long exponent string cannot overflow long long.
      exponent = std::min(exponent * 10 + (*p - '0'), 1000000000LL);
    }
    if (negative) {
      exponent = -exponent;
    }
  }
  // Example: "1e400" has one integer digit (magnitude 1) plus exponent 400, sum 401, so it
  // overflows; "0.0001e-400" has three zeros after the point (magnitude -3) plus -400, sum -403,
  // so it only underflows and is accepted.
  return magnitude + exponent > 0;
}

// UTF-8 encoding by code point range; decodeJsonString passes only values built from escapes that
// skipEscape accepted.
void appendUtf8(std::string& out, unsigned long cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Past the escape sequence at `p` (a backslash), or nullptr when it is malformed.
const char* skipEscape(const char* p, const char* end) {
  if (end - p < 2) {
    return nullptr;
  }
  char e = p[1];
  if (e == 'u') {
    long unit = hexUnit(p + 2, end);
    if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) {
      return nullptr;
    }
    p += 6;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (end - p < 2 || p[0] != '\\' || p[1] != 'u') {
        return nullptr;
      }
      long low = hexUnit(p + 2, end);
      if (low < 0xDC00 || low > 0xDFFF) {
        return nullptr;
      }
      p += 6;
    }
    return p;
  }
  if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' ||
      e == 't') {
    return p + 2;
  }
  return nullptr;
}

}  // namespace

void JsonScanner::skipSpace() {
  // Only JSON's four whitespace characters count.
  while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) {
    ++p_;
  }
}

bool JsonScanner::atEnd() {
  skipSpace();
  return p_ == end_;
}

bool JsonScanner::string(JsonSpan& out) {
  // Called with p_ on the opening quote.
  ++p_;  // the opening quote
  const char* start = p_;
  bool ascii = true;
  bool escaped = false;
  for (;;) {
    // Runs only while eight bytes remain, so the memcpy never reads past end_; memcpy also avoids
    // an unaligned load.
    while (end_ - p_ >= 8) {
      uint64_t v;
      std::memcpy(&v, p_, 8);
      if (!allPlain(v)) {
        break;
      }
      p_ += 8;
    }
    while (p_ < end_ && kPlainStringByte[static_cast<unsigned char>(*p_)]) {
      ++p_;
    }
    // The input ended with no closing quote.
    if (p_ == end_) {
      return false;
    }
    auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      break;
    }
    if (c == '\\') {
      escaped = true;
      p_ = skipEscape(p_, end_);
      if (p_ == nullptr) {
        return false;
      }
    } else if (c < 0x20) {
      return false;
    } else {
      ascii = false;
      // A non-ASCII byte must begin one whole valid UTF-8 sequence; a zero length refuses the
      // string.
      size_t n = utf8SequenceLength(std::string_view(p_, static_cast<size_t>(end_ - p_)), 0);
      if (n == 0) {
        return false;
      }
      p_ += n;
    }
  }
  out.kind = JsonSpan::Kind::String;
  out.escaped = escaped;
  out.simple = ascii;
  // The text excludes both quotes and keeps escapes as written.
  out.text = std::string_view(start, static_cast<size_t>(p_ - start));
  ++p_;  // the closing quote
  return true;
}

bool JsonScanner::number(JsonSpan& out) {
  const char* start = p_;
  if (*p_ == '-') {
    ++p_;
  }
  if (p_ == end_) {
    return false;
  }
  // A leading 0 ends the integer part at once, since JSON allows no leading zeros.
  if (*p_ == '0') {
    ++p_;
  } else if (*p_ >= '1' && *p_ <= '9') {
    while (p_ < end_ && isDigit(*p_)) {
      ++p_;
    }
  } else {
    return false;
  }
  bool integer = true;
  // The largest finite double has 309 integer digits, so a literal with no exponent and at most
  // 300 characters before the point (sign included) cannot overflow and skips the check.
  bool large = p_ - start > 300;
  if (p_ < end_ && *p_ == '.') {
    integer = false;
    ++p_;
    if (p_ == end_ || !isDigit(*p_)) {
      return false;
    }
    while (p_ < end_ && isDigit(*p_)) {
      ++p_;
    }
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    integer = false;
    large = true;
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) {
      ++p_;
    }
    if (p_ == end_ || !isDigit(*p_)) {
      return false;
    }
    while (p_ < end_ && isDigit(*p_)) {
      ++p_;
    }
  }
  out.kind = JsonSpan::Kind::Number;
  out.escaped = false;
  // Integer syntax: no fraction and no exponent.
  out.simple = integer;
  out.text = std::string_view(start, static_cast<size_t>(p_ - start));
  // Only an exponent or hundreds of digits can leave a double's range.
  return !large || !overflowsDouble(out.text);
}

bool JsonScanner::literal(std::string_view word, JsonSpan::Kind kind, JsonSpan& out) {
  if (static_cast<size_t>(end_ - p_) < word.size() ||
      std::memcmp(p_, word.data(), word.size()) != 0) {
    return false;
  }
  out.kind = kind;
  out.escaped = false;
  out.simple = false;
  out.text = std::string_view(p_, word.size());
  p_ += word.size();
  return true;
}

bool JsonScanner::scalar(JsonSpan& out) {
  // Needs p_ < end_; anything not starting a string or true/false/null goes to number(), which
  // refuses non-numbers.
  switch (*p_) {
    case '"':
      return string(out);
    case 't':
      return literal("true", JsonSpan::Kind::True, out);
    case 'f':
      return literal("false", JsonSpan::Kind::False, out);
    case 'n':
      return literal("null", JsonSpan::Kind::Null, out);
    default:
      return number(out);
  }
}

// A whole object or array, walked without recursion: `closers` holds the
// bracket each open level waits for.
bool JsonScanner::memberKey(JsonSpan& scratch) {
  // With p_ on a quoted key, reads the key into scratch and then the colon, leaving p_ at the
  // value.
  if (p_ == end_ || *p_ != '"' || !string(scratch)) {
    return false;
  }
  skipSpace();
  if (p_ == end_ || *p_ != ':') {
    return false;
  }
  ++p_;
  skipSpace();
  return true;
}

bool JsonScanner::openContainer(std::string& closers, bool& empty) {
  // The closer is pushed before the depth check, so the new level counts: with depth_ at 999 the
  // outer container opens, but one nested inside it is refused.
  closers += *p_ == '{' ? '}' : ']';
  if (depth_ + static_cast<int>(closers.size()) > kMaxDepth) {
    return false;
  }
  ++p_;
  skipSpace();
  // An empty container is closed and popped at once, so the caller goes straight to AfterValue.
  empty = p_ < end_ && *p_ == closers.back();
  if (empty) {
    ++p_;
    closers.pop_back();
  }
  return true;
}

bool JsonScanner::container(JsonSpan& out) {
  const char* start = p_;
  JsonSpan::Kind kind = *p_ == '{' ? JsonSpan::Kind::Object : JsonSpan::Kind::Array;
  std::string closers;
  JsonSpan scratch;
  // Opening: p_ is on a bracket; Entry: at an element or member; AfterValue: one has just been
  // completed. Example "[1,{}]": ']' is pushed, 1 is read, the comma leads to '{', which pushes
  // '}' and closes empty, then ']' pops the last closer and the walk ends.
  enum class At { Opening, Entry, AfterValue } at = At::Opening;
  for (;;) {
    if (at == At::Opening) {
      bool empty = false;
      if (!openContainer(closers, empty)) {
        return false;
      }
      at = empty ? At::AfterValue : At::Entry;
    } else if (at == At::Entry) {
      if (closers.back() == '}' && !memberKey(scratch)) {
        return false;
      }
      if (p_ == end_) {
        return false;
      }
      if (*p_ == '{' || *p_ == '[') {
        at = At::Opening;
        continue;
      }
      if (!scalar(scratch)) {
        return false;
      }
      at = At::AfterValue;
    } else {
      // closers empties only when the outermost bracket closes, leaving p_ just past it.
      if (closers.empty()) {
        break;
      }
      skipSpace();
      if (p_ == end_) {
        return false;
      }
      if (*p_ == ',') {
        ++p_;
        skipSpace();
        at = At::Entry;
      } else if (*p_ == closers.back()) {
        ++p_;
        closers.pop_back();
      } else {
        return false;
      }
    }
  }
  out.kind = kind;
  out.escaped = false;
  out.simple = false;
  // The span covers the whole container with its brackets; nested values are validated but not
  // returned.
  out.text = std::string_view(start, static_cast<size_t>(p_ - start));
  return true;
}

bool JsonScanner::value(JsonSpan& out) {
  skipSpace();
  if (p_ == end_) {
    return false;
  }
  if (*p_ == '{' || *p_ == '[') {
    return container(out);
  }
  return scalar(out);
}

bool JsonScanner::enter(char open) {
  skipSpace();
  // Entering counts against the same cap that container() checks.
  if (p_ == end_ || *p_ != open || depth_ + 1 > kMaxDepth) {
    return false;
  }
  ++p_;
  ++depth_;
  return true;
}

bool JsonScanner::enterObject() {
  return enter('{');
}

bool JsonScanner::enterArray() {
  return enter('[');
}

// Shared stepping: the closing bracket ends the container and lowers depth_; any other entry after
// the first must follow a comma. The caller starts first as true; for "[1,2]" the calls yield 1,
// then 2 after the comma, then done at ']'.
bool JsonScanner::next(bool& first, char close, bool& done) {
  skipSpace();
  if (p_ == end_) {
    return false;
  }
  if (*p_ == close) {
    ++p_;
    --depth_;
    done = true;
    return true;
  }
  if (!first) {
    if (*p_ != ',') {
      return false;
    }
    ++p_;
    skipSpace();
  }
  first = false;
  done = false;
  return true;
}

bool JsonScanner::nextElement(bool& first, bool& done) {
  return next(first, ']', done);
}

bool JsonScanner::nextMember(bool& first, JsonSpan& key, bool& done) {
  if (!next(first, '}', done)) {
    return false;
  }
  if (done) {
    return true;
  }
  // The key comes back as a span; p_ stops just past the colon, and value() skips the space before
  // the value.
  if (p_ == end_ || *p_ != '"' || !string(key)) {
    return false;
  }
  skipSpace();
  if (p_ == end_ || *p_ != ':') {
    return false;
  }
  ++p_;
  return true;
}

// Needs a string span that string() accepted: every escape is then complete and well-formed, and
// no checks are repeated here. A span without backslashes is copied in one append.
std::string decodeJsonString(const JsonSpan& s) {
  std::string out;
  out.reserve(s.text.size());
  const char* p = s.text.data();
  const char* end = p + s.text.size();
  while (p < end) {
    const char* slash =
        static_cast<const char*>(std::memchr(p, '\\', static_cast<size_t>(end - p)));
    if (slash == nullptr) {
      out.append(p, end);
      break;
    }
    out.append(p, slash);
    p = slash + 1;
    char e = *p++;
    switch (e) {
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        unsigned long cp = static_cast<unsigned long>(hexUnit(p, end));
        p += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          auto low = static_cast<unsigned long>(hexUnit(p + 2, end));
          p += 6;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        appendUtf8(out, cp);
        break;
      }
      default:  // '"', '\\' and '/'
        out += e;
    }
  }
  return out;
}

}  // namespace vorlik
