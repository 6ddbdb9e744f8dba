#include "apps/env_file.h"

#include <algorithm>
#include <optional>
#include <set>
#include <utility>

#include "util/text.h"

namespace vorlik {
namespace {

// Where the reader is in the file: a byte offset and the line it is on (from 1).
struct Cursor {
  std::string_view text;
  size_t i = 0;
  size_t line = 1;

  bool atEnd() const { return i >= text.size(); }
  char peek() const { return atEnd() ? '\0' : text[i]; }
  void skipBlanks() {
    while (!atEnd() && (text[i] == ' ' || text[i] == '\t')) {
      ++i;
    }
  }
  // At a line's end: the end of the text, a line feed, or a carriage return before one.
  bool atLineEnd() const {
    return atEnd() || text[i] == '\n' ||
           (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ||
           (text[i] == '\r' && i + 1 == text.size());
  }
  // Moves past the rest of the line and its line feed.
  void nextLine() {
    size_t eol = text.find('\n', i);
    i = eol == std::string_view::npos ? text.size() : eol + 1;
    ++line;
  }
};

Error lineError(size_t line, const std::string& what) {
  return Error("line " + std::to_string(line) + ": " + what);
}

bool validUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t len = utf8SequenceLength(s, i);
    if (len == 0) {
      return false;
    }
    i += len;
  }
  return true;
}

bool nameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// A double-quoted value from its opening quote, escapes read, across lines.
Result<std::string> readDoubleQuoted(Cursor& c) {
  size_t opened = c.line;
  std::string value;
  for (++c.i; !c.atEnd(); ++c.i) {
    char ch = c.text[c.i];
    if (ch == '"') {
      ++c.i;
      return value;
    }
    if (ch == '\\' && c.i + 1 < c.text.size()) {
      char next = c.text[c.i + 1];
      if (next == 'n' || next == '"' || next == '\\') {
        value += next == 'n' ? '\n' : next;
        ++c.i;
        continue;
      }
    }
    if (ch == '\r' && c.i + 1 < c.text.size() && c.text[c.i + 1] == '\n') {
      continue;  // a CRLF file's line end inside the value reads as a line feed
    }
    if (ch == '\n') {
      ++c.line;
    }
    value += ch;
  }
  return std::unexpected(lineError(opened, "a double quote that is never closed"));
}

// A value as written after `=`: quoted, or up to a comment or the line's end.
Result<std::string> readValue(Cursor& c) {
  if (c.peek() == '\'') {
    size_t close = c.text.find('\'', c.i + 1);
    size_t eol = c.text.find('\n', c.i);
    if (close == std::string_view::npos || close > eol) {
      return std::unexpected(lineError(c.line, "a single quote that is never closed"));
    }
    std::string value(c.text.substr(c.i + 1, close - c.i - 1));
    c.i = close + 1;
    return value;
  }
  if (c.peek() == '"') {
    return readDoubleQuoted(c);
  }
  size_t eol = std::min(c.text.find('\n', c.i), c.text.size());
  std::string_view rest = c.text.substr(c.i, eol - c.i);
  // A comment starts at a `#` after a blank; one inside a word is part of the value.
  for (size_t k = 1; k < rest.size(); ++k) {
    if (rest[k] == '#' && (rest[k - 1] == ' ' || rest[k - 1] == '\t')) {
      rest = rest.substr(0, k);
      break;
    }
  }
  if (rest.starts_with('#')) {
    rest = {};
  }
  while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t' || rest.back() == '\r')) {
    rest.remove_suffix(1);
  }
  c.i = eol;
  return std::string(rest);
}

// The name after an optional `export `, up to the `=`.
Result<std::string> readName(Cursor& c) {
  std::string_view rest = c.text.substr(c.i);
  if (rest.starts_with("export") && rest.size() > 6 && (rest[6] == ' ' || rest[6] == '\t')) {
    c.i += 6;
    c.skipBlanks();
  }
  size_t start = c.i;
  while (!c.atEnd() && nameChar(c.text[c.i])) {
    ++c.i;
  }
  std::string name(c.text.substr(start, c.i - start));
  c.skipBlanks();
  if (c.peek() != '=' || !isEnvName(name)) {
    return std::unexpected(
        lineError(c.line,
                  "expected KEY=value, the name made of letters, digits and _, not starting with a "
                  "digit"));
  }
  ++c.i;
  return name;
}

// One line of the file, or one entry spanning lines; nullopt for a blank or comment line.
Result<std::optional<std::pair<std::string, std::string>>> readEntry(Cursor& c) {
  c.skipBlanks();
  if (c.atLineEnd() || c.peek() == '#') {
    c.nextLine();
    return std::nullopt;
  }
  auto name = readName(c);
  if (!name) {
    return std::unexpected(name.error());
  }
  c.skipBlanks();
  size_t line = c.line;
  bool quoted = c.peek() == '"' || c.peek() == '\'';
  auto value = readValue(c);
  if (!value) {
    return std::unexpected(value.error());
  }
  if (quoted) {
    c.skipBlanks();
    if (!c.atLineEnd() && c.peek() != '#') {
      return std::unexpected(lineError(c.line, "text after the closing quote"));
    }
  }
  if (!validUtf8(*value)) {
    return std::unexpected(lineError(line, "the value of " + *name + " is not valid UTF-8"));
  }
  c.nextLine();
  return std::pair{std::move(*name), std::move(*value)};
}

// A value written without quotes reads back as itself.
bool plainValue(std::string_view v) {
  return std::ranges::all_of(v, [](char ch) {
    return nameChar(ch) || std::string_view("./:@%+,=-").find(ch) != std::string_view::npos;
  });
}

}  // namespace

bool isEnvName(std::string_view name) {
  return !name.empty() && !(name[0] >= '0' && name[0] <= '9') &&
         std::ranges::all_of(name, nameChar);
}

Result<DotenvFile> parseDotenvFile(std::string_view text) {
  if (size_t nul = text.find('\0'); nul != std::string_view::npos) {
    size_t line = 1 + static_cast<size_t>(std::count(text.begin(), text.begin() + nul, '\n'));
    return std::unexpected(lineError(line, "holds a NUL byte"));
  }
  DotenvFile out;
  std::set<std::string> repeated;
  Cursor c{.text = text};
  while (!c.atEnd()) {
    auto entry = readEntry(c);
    if (!entry) {
      return std::unexpected(entry.error());
    }
    if (*entry) {
      auto [name, value] = std::move(**entry);
      if (out.vars.contains(name)) {
        repeated.insert(name);
      }
      out.vars[name] = std::move(value);
    }
  }
  out.repeated.assign(repeated.begin(), repeated.end());
  return out;
}

Result<std::string> formatDotenvFile(const EnvMap& vars) {
  std::string out;
  for (const auto& [name, value] : vars) {
    if (!isEnvName(name)) {
      return errorf("the name " + quote(name) + " cannot be written in a dotenv file");
    }
    out += name + "=";
    if (plainValue(value)) {
      out += value;
    } else {
      out += '"';
      for (char ch : value) {
        if (ch == '\n') {
          out += "\\n";
        } else {
          if (ch == '"' || ch == '\\') {
            out += '\\';
          }
          out += ch;
        }
      }
      out += '"';
    }
    out += '\n';
  }
  return out;
}

EnvDiff diffEnv(const EnvMap& app, const EnvMap& file) {
  EnvDiff d;
  for (const auto& [name, value] : file) {
    auto at = app.find(name);
    if (at == app.end()) {
      d.added.push_back(name);
    } else if (at->second != value) {
      d.changed.push_back(name);
    } else {
      d.unchanged.push_back(name);
    }
  }
  for (const auto& [name, value] : app) {
    if (!file.contains(name)) {
      d.missing.push_back(name);
    }
  }
  return d;
}

EnvMap importedEnv(const EnvMap& app, const EnvMap& file, bool prune) {
  EnvMap out = prune ? EnvMap{} : app;
  for (const auto& [name, value] : file) {
    out[name] = value;
  }
  return out;
}

Json envDiffJson(const EnvDiff& d, const DotenvFile& file) {
  return Json{{"added", d.added},
              {"changed", d.changed},
              {"unchanged", d.unchanged},
              {"only_on_app", d.missing},
              {"repeated", file.repeated}};
}

}  // namespace vorlik
