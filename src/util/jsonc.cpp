/*
 * Turns settings text that allows comments and trailing commas into plain JSON by overwriting
 * those bytes with spaces, so lengths and offsets never change, and then walks an object's members
 * by offset. plainJson and valueEnd both use stringEnd to jump over whole strings, so slashes,
 * commas and brackets inside quotes are never taken for syntax. jsonMembers expects plain, valid
 * JSON and does no checking of its own.
 */
#include "util/jsonc.h"

#include <nlohmann/json.hpp>

namespace vorlik {
namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && isSpace(s[i])) {
    ++i;
  }
  return i;
}

// One past the closing quote of the string starting at `i`.
size_t stringEnd(std::string_view s, size_t i) {
  // A backslash skips the byte after it, so an escaped quote never ends the string; with no
  // closing quote the result is s.size().
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

// One past the value starting at `i`; linear, so a large file is walked once.
size_t valueEnd(std::string_view s, size_t i) {
  if (i >= s.size()) {
    return i;
  }
  if (s[i] == '"') {
    return stringEnd(s, i);
  }
  if (s[i] == '{' || s[i] == '[') {
    // Braces and brackets are counted alike and strings are jumped over whole, so in {"a":"}"} the
    // brace inside quotes leaves depth at 1 until the real closer.
    int depth = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        i = stringEnd(s, i);
        continue;
      }
      if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return i + 1;
      }
      ++i;
    }
    return i;
  }
  // A number or literal ends at white space, a comma or a closer, whichever comes first.
  while (i < s.size() && !isSpace(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') {
    ++i;
  }
  return i;
}

}  // namespace

std::optional<PlainJson> plainJson(std::string_view source) {
  PlainJson out{.text = std::string(source), .trailingCommas = {}};
  std::string& s = out.text;
  size_t lastComma = std::string::npos;
  // A comma straight after an opening bracket or another comma is no trailing comma: left for
  // the parser to refuse.
  char previous = 0;
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '"') {
      size_t end = stringEnd(s, i);
      // stringEnd also returns s.size() for a string closed by the last byte, so that byte is
      // checked: for text ending in "abc the quote is missing and the conversion fails.
      if (end == s.size() && (end - i < 2 || s[end - 1] != '"')) {
        return std::nullopt;
      }
      lastComma = std::string::npos;
      previous = '"';
      i = end;
    } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '/') {
      while (i < s.size() && s[i] != '\n') {
        s[i++] = ' ';
      }
    } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
      size_t end = s.find("*/", i + 2);
      if (end == std::string::npos) {
        return std::nullopt;
      }
      // Newlines inside a block comment stay, so line numbers in the result match the source.
      for (; i < end + 2; ++i) {
        if (s[i] != '\n') {
          s[i] = ' ';
        }
      }
    } else if (isSpace(c)) {
      ++i;
    } else {
      // Only white space and comments have passed since the comma, so in [1, // x ] the comma is
      // blanked and its offset recorded.
      if ((c == '}' || c == ']') && lastComma != std::string::npos) {
        s[lastComma] = ' ';
        out.trailingCommas.push_back(lastComma);
      }
      bool afterValue = previous != 0 && previous != '{' && previous != '[' && previous != ',';
      lastComma = c == ',' && afterValue ? i : std::string::npos;
      previous = c;
      ++i;
    }
  }
  return out;
}

std::vector<JsonMemberSpan> jsonMembers(std::string_view json, size_t open, size_t* close) {
  std::vector<JsonMemberSpan> members;
  size_t i = skipSpace(json, open + 1);
  while (i < json.size() && json[i] == '"') {
    JsonMemberSpan m;
    m.keyBegin = i;
    size_t keyEnd = stringEnd(json, i);
    std::string_view raw = json.substr(i + 1, keyEnd - i - 2);
    if (raw.find('\\') == std::string_view::npos) {
      m.key = std::string(raw);
    } else {
      // A key with escapes is decoded by parsing its quoted text as a JSON string.
      m.key = nlohmann::json::parse(json.substr(i, keyEnd - i)).get<std::string>();
    }
    i = skipSpace(json, keyEnd);
    i = skipSpace(json, i + 1);  // the colon
    m.valueBegin = i;
    m.valueEnd = valueEnd(json, i);
    members.push_back(std::move(m));
    i = skipSpace(json, members.back().valueEnd);
    if (i < json.size() && json[i] == ',') {
      i = skipSpace(json, i + 1);
    }
  }
  *close = i;
  return members;
}

}  // namespace vorlik
