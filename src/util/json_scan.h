#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vorlik {

// One JSON value as a span of the text it was read from. Nothing is copied
// or decoded: long list answers are turned into tables straight from their
// bytes, and only the members a table shows are ever decoded.
struct JsonSpan {
  enum class Kind : uint8_t { Null, False, True, Number, String, Object, Array };
  Kind kind = Kind::Null;
  // Strings: a backslash escape occurs (the text needs decodeJsonString).
  bool escaped = false;
  // Strings: only ASCII bytes. Numbers: an integer literal (no fraction or
  // exponent).
  bool simple = false;
  // Strings: the bytes between the quotes. Anything else: the whole value.
  std::string_view text;
};

// A strict reader of JSON text (RFC 8259: no comments, no trailing commas,
// valid UTF-8 only, no lone surrogate escapes, at most 1000 levels deep).
// Every step validates what it passes over; after a failure the scanner is
// left where it stopped and the text is to be treated as invalid.
class JsonScanner {
 public:
  explicit JsonScanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // Reads one whole value, validating everything nested in it.
  bool value(JsonSpan& out);

  // Containers, one level at a time. enterObject/enterArray consume the
  // opening bracket (false when the next value is something else). The
  // caller keeps `first` (true before the first entry); each next... call
  // reads the separator and the next key, or consumes the closing bracket
  // and sets `done`. After nextMember or nextElement, read the entry's value
  // with value().
  bool enterObject();
  bool nextMember(bool& first, JsonSpan& key, bool& done);
  bool enterArray();
  bool nextElement(bool& first, bool& done);

  // The members of the object just entered: f(key, value) for each, after
  // its value is read. False on invalid text or when f returns false.
  template <typename F>
  bool eachMember(F&& f) {
    bool first = true;
    for (;;) {
      JsonSpan key;
      bool done = false;
      if (!nextMember(first, key, done)) {
        return false;
      }
      if (done) {
        return true;
      }
      JsonSpan v;
      if (!value(v) || !f(key, v)) {
        return false;
      }
    }
  }

  // The elements of the array just entered: f() reads each one from the
  // cursor. False on invalid text or when f returns false.
  template <typename F>
  bool eachElement(F&& f) {
    bool first = true;
    for (;;) {
      bool done = false;
      if (!nextElement(first, done)) {
        return false;
      }
      if (done) {
        return true;
      }
      if (!f()) {
        return false;
      }
    }
  }

  // Only white space is left.
  bool atEnd();

  // Where the next read starts.
  const char* cursor() const { return p_; }

 private:
  bool fail();
  void skipSpace();
  bool string(JsonSpan& out);
  bool number(JsonSpan& out);
  bool literal(std::string_view word, JsonSpan::Kind kind, JsonSpan& out);
  bool scalar(JsonSpan& out);
  bool container(JsonSpan& out);
  // Past an object member's key and its colon; false when malformed.
  bool memberKey(JsonSpan& scratch);
  // Steps into the container at the cursor, its closing byte pushed on `closers`, and past a
  // closer that follows at once (`empty`). False when nested too deep.
  bool openContainer(std::string& closers, bool& empty);
  bool enter(char open);
  bool next(bool& first, char close, bool& done);

  const char* p_;
  const char* end_;
  // Open containers around the cursor.
  int depth_ = 0;
};

// The text of a string span (escapes decoded, surrogate pairs joined).
std::string decodeJsonString(const JsonSpan& s);

}  // namespace vorlik
