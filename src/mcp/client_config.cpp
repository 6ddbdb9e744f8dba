#include "mcp/client_config.h"

#include <sys/stat.h>

#include <algorithm>
#include <ostream>

#define TOML_EXCEPTIONS 0
#define TOML_HEADER_ONLY 1
#include <toml++/toml.h>

#include "core/command_flags.h"
#include "core/config.h"
#include "update/update_check.h"
#include "util/flags.h"
#include "util/fs.h"
#include "util/json.h"
#include "util/jsonc.h"

namespace vorlik {
namespace {

// A deploy that builds from scratch may take minutes; ten is what the command line waits too.
constexpr long kToolSeconds = 600;

constexpr AgentClient kClients[] = {
    {.name = "cursor",
     .serversKey = "mcpServers",
     .file = ".cursor/mcp.json",
     .inHome = true,
     .folders = {".cursor", ""}},
    {.name = "vscode",
     .serversKey = "servers",
     .typed = true,
     .file = ".vscode/mcp.json",
     .folders = {".vscode", ".config/Code"}},
    {.name = "claude-code",
     .serversKey = "mcpServers",
     .file = ".mcp.json",
     .folders = {".claude", ""}},
    {.name = "codex",
     .format = ConfigFormat::Toml,
     .serversKey = "mcp_servers",
     .timeoutKey = "tool_timeout_sec",
     .timeoutValue = kToolSeconds,
     .file = ".codex/config.toml",
     .inHome = true,
     .folders = {".codex", ""}},
    {.name = "gemini",
     .serversKey = "mcpServers",
     .timeoutKey = "timeout",
     .timeoutValue = kToolSeconds * 1000,
     .file = ".gemini/settings.json",
     .inHome = true,
     .projectFile = ".gemini/settings.json",
     .folders = {".gemini", ""}},
    {.name = "windsurf",
     .serversKey = "mcpServers",
     .file = ".codeium/windsurf/mcp_config.json",
     .inHome = true,
     .folders = {".codeium/windsurf", ""}},
    {.name = "zed",
     .serversKey = "context_servers",
     .file = ".config/zed/settings.json",
     .inHome = true,
     .folders = {".config/zed", ""}},
};

constexpr mode_t kNewConfigMode = 0600;
// An ordinary folder: a project's .vscode holds more than this file, and the umask narrows it.
constexpr mode_t kNewFolderMode = 0755;

std::string parentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? "" : path.substr(0, slash);
}

OrderedJson entryJson(const AgentClient& client, const std::string& command, bool readOnly) {
  OrderedJson entry = OrderedJson::object();
  if (client.typed) {
    entry["type"] = "stdio";
  }
  entry["command"] = command;
  entry["args"] =
      readOnly ? OrderedJson::array({"mcp", "-read-only"}) : OrderedJson::array({"mcp"});
  if (!client.timeoutKey.empty()) {
    entry[std::string(client.timeoutKey)] = client.timeoutValue;
  }
  return entry;
}

bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

size_t lineStart(std::string_view s, size_t at) {
  size_t nl = s.rfind('\n', at == 0 ? 0 : at - 1);
  return at == 0 || nl == std::string_view::npos ? 0 : nl + 1;
}

size_t lineEnd(std::string_view s, size_t at) {
  size_t nl = s.find('\n', at);
  return nl == std::string_view::npos ? s.size() : nl;
}

// The indentation of the line holding `at`, when only indentation precedes it there.
std::optional<std::string> ownLineIndent(std::string_view s, size_t at) {
  size_t start = lineStart(s, at);
  std::string_view before = s.substr(start, at - start);
  if (!blank(before)) {
    return std::nullopt;
  }
  return std::string(before);
}

std::string leadingIndent(std::string_view s, size_t at) {
  size_t start = lineStart(s, at);
  size_t end = start;
  while (end < s.size() && (s[end] == ' ' || s[end] == '\t')) {
    ++end;
  }
  return std::string(s.substr(start, end - start));
}

// `value` encoded with two-space steps, its later lines indented by `indent`.
std::string indented(const OrderedJson& value, const std::string& indent) {
  std::string text = encodeJson(value, true);
  std::string out;
  out.reserve(text.size() + 64);
  for (char c : text) {
    out += c;
    if (c == '\n') {
      out += indent;
    }
  }
  return out;
}

std::string pasteHint(const AgentClient& client, const std::string& command, bool readOnly) {
  if (command.empty()) {
    return "";
  }
  if (client.format == ConfigFormat::Toml) {
    return "; add this table by hand:\n" + agentEntryText(client, command, readOnly);
  }
  return "; add this under \"" + std::string(client.serversKey) + "\" by hand:\n" +
         agentEntryText(client, command, readOnly);
}

// Inserts `member` as the last member of the object spanning [open, close] of `plain`.
void insertMember(std::string& text, const PlainJson& plain, size_t open, size_t close,
                  const std::vector<JsonMemberSpan>& members, const std::string& memberText,
                  const std::string& indent) {
  const std::string& s = plain.text;
  if (members.empty()) {
    std::string piece = "\n" + indent + memberText;
    if (s.find('\n', open) >= close) {
      piece += "\n" + leadingIndent(s, open);
    }
    text.insert(open + 1, piece);
    return;
  }
  size_t end = members.back().valueEnd;
  auto comma = std::lower_bound(plain.trailingCommas.begin(), plain.trailingCommas.end(), end);
  bool trailing = comma != plain.trailingCommas.end() && *comma < close;
  // After a trailing comma the new member keeps that style; otherwise it takes a comma first.
  size_t after = trailing ? *comma + 1 : end;
  size_t eol = lineEnd(s, after);
  // A comment after the last member stays on its line: the new member goes below it.
  bool ownLine = eol < close && blank(std::string_view(s).substr(after, eol - after));
  std::string piece = "\n" + indent + memberText + (trailing ? "," : "");
  if (ownLine) {
    text.insert(eol, piece);
  } else {
    text.insert(after, piece);
  }
  if (!trailing) {
    text.insert(end, ",");
  }
}

// One edit of a JSON configuration: the request, the text as it stands, and what reading it
// found.
struct JsonEdit {
  const AgentClient& client;
  const std::string& command;  // empty to remove the entry
  bool readOnly;
  const std::string& text;  // the file as it stands
  PlainJson plain;          // the same text, comments and trailing commas blanked
  // The top object's `{` and `}`, and its members.
  size_t open = 0;
  size_t close = 0;
  std::vector<JsonMemberSpan> top{};
  // The servers object among them, its members and `}`, and our entry among those.
  std::optional<size_t> servers{};
  std::vector<JsonMemberSpan> inner{};
  size_t innerClose = 0;
  std::optional<size_t> ours{};

  std::string hint() const { return pasteHint(client, command, readOnly); }
};

// The only member named `key` among `members`, none, or an error when there are two.
Result<std::optional<size_t>> onlyMember(const std::vector<JsonMemberSpan>& members,
                                         const std::string& key, const std::string& hint) {
  std::optional<size_t> found;
  for (size_t i = 0; i < members.size(); ++i) {
    if (members[i].key == key) {
      if (found) {
        return errorf("names \"" + key + "\" twice; left as it is" + hint);
      }
      found = i;
    }
  }
  return found;
}

// Finds the servers object and our entry in it; the plain text is valid JSON with an object
// at the top.
Status locateEntry(JsonEdit& e) {
  const std::string& s = e.plain.text;
  const std::string key(e.client.serversKey);
  e.top = jsonMembers(s, e.open, &e.close);
  auto servers = onlyMember(e.top, key, e.hint());
  if (!servers) {
    return servers.error();
  }
  e.servers = *servers;
  if (!e.servers) {
    return std::nullopt;
  }
  const JsonMemberSpan& sv = e.top[*e.servers];
  if (s[sv.valueBegin] != '{') {
    return Error("its \"" + key + "\" is not a JSON object; left as it is");
  }
  e.inner = jsonMembers(s, sv.valueBegin, &e.innerClose);
  auto ours = onlyMember(e.inner, "vorlik", e.hint());
  if (!ours) {
    return ours.error();
  }
  e.ours = *ours;
  return std::nullopt;
}

// Takes our entry out of `out`, with its comma, and its lines when it stands alone on them.
void removeEntry(const JsonEdit& e, std::string& out) {
  const std::string& s = e.plain.text;
  const JsonMemberSpan& ours = e.inner[*e.ours];
  size_t begin = ours.keyBegin;
  size_t end = ours.valueEnd;
  size_t lastComma = std::string::npos;
  size_t next = s.find_first_not_of(" \t\r\n", end);
  const std::vector<size_t>& commas = e.plain.trailingCommas;
  auto trailing = std::lower_bound(commas.begin(), commas.end(), end);
  if (next != std::string::npos && s[next] == ',') {
    end = next + 1;
  } else if (trailing != commas.end() && *trailing < next) {
    end = *trailing + 1;
  } else if (size_t prev = s.find_last_not_of(" \t\r\n", begin - 1); s[prev] == ',') {
    // The last member: the comma before it goes, alone, so a comment after it stays.
    lastComma = prev;
  }
  // A member alone on its lines goes with its lines.
  size_t eol = lineEnd(e.text, end);
  if (ownLineIndent(e.text, begin) && blank(std::string_view(e.text).substr(end, eol - end)) &&
      eol < e.text.size()) {
    begin = lineStart(e.text, begin);
    end = eol + 1;
  }
  out.erase(begin, end - begin);
  if (lastComma != std::string::npos) {
    out.erase(lastComma, 1);
  }
}

// Writes `entry` into `out`: in place of ours, into the servers object, or with a new servers
// object into the top one; nullopt when ours is already the entry.
std::optional<std::string> writeEntry(const JsonEdit& e, const OrderedJson& entry,
                                      std::string out) {
  const std::string& s = e.plain.text;
  if (e.ours) {
    const JsonMemberSpan& ours = e.inner[*e.ours];
    auto now = parseOrderedJson(
        std::string_view(s).substr(ours.valueBegin, ours.valueEnd - ours.valueBegin));
    if (now && *now == entry) {
      return std::nullopt;
    }
    out.replace(ours.valueBegin, ours.valueEnd - ours.valueBegin,
                indented(entry, leadingIndent(s, ours.keyBegin)));
    return out;
  }
  // New members are indented as the last one is, or one step in from their object's key.
  auto indentIn = [&s](const std::vector<JsonMemberSpan>& members, size_t keyAt) {
    std::string indent =
        members.empty() ? "" : ownLineIndent(s, members.back().keyBegin).value_or("");
    return indent.empty() ? leadingIndent(s, keyAt) + "  " : indent;
  };
  if (e.servers) {
    const JsonMemberSpan& sv = e.top[*e.servers];
    std::string indent = indentIn(e.inner, sv.keyBegin);
    insertMember(out, e.plain, sv.valueBegin, e.innerClose, e.inner,
                 "\"vorlik\": " + indented(entry, indent), indent);
    return out;
  }
  std::string indent = indentIn(e.top, e.open);
  OrderedJson wrapped = OrderedJson::object();
  wrapped["vorlik"] = entry;
  insertMember(out, e.plain, e.open, e.close, e.top,
               "\"" + std::string(e.client.serversKey) + "\": " + indented(wrapped, indent),
               indent);
  return out;
}

// What was written must read back; a layout this editor misjudged is refused, not written.
// Only the object edited is read again: the rest is the text already checked, byte for byte.
Status checkEdited(const JsonEdit& e, const std::string& out) {
  size_t from = e.servers ? e.top[*e.servers].valueBegin : 0;
  size_t to = e.servers ? e.innerClose + 1 : e.plain.text.size();
  to = to + out.size() - e.text.size();
  auto check = plainJson(std::string_view(out).substr(from, to - from));
  if (!check || !nlohmann::json::accept(check->text)) {
    return Error("cannot be edited without losing its layout; left as it is" + e.hint());
  }
  return std::nullopt;
}

// A configuration with nothing but our entry (or nothing at all, for a removal).
std::string freshJson(const AgentClient& client, const std::string& command,
                      const OrderedJson& entry) {
  OrderedJson doc = OrderedJson::object();
  if (!command.empty()) {
    doc[std::string(client.serversKey)]["vorlik"] = entry;
  }
  return encodeJson(doc, true) + "\n";
}

Result<std::optional<std::string>> editJson(const std::optional<std::string>& existing,
                                            const AgentClient& client, const std::string& command,
                                            bool readOnly) {
  OrderedJson entry = entryJson(client, command, readOnly);
  if (!existing) {
    return command.empty() ? std::nullopt : std::optional(freshJson(client, command, entry));
  }
  const std::string& text = *existing;
  auto plain = plainJson(text);
  if (!plain) {
    return errorf("is not valid JSON (a comment or string never ends); left as it is");
  }
  if (blank(plain->text)) {
    // An empty file is an empty configuration; comments alone stay above the new text.
    if (command.empty()) {
      return std::nullopt;
    }
    std::string fresh = freshJson(client, command, entry);
    return blank(text) ? fresh : text + (text.ends_with('\n') ? "" : "\n") + fresh;
  }
  if (!nlohmann::json::accept(plain->text)) {
    return errorf("is not valid JSON; left as it is");
  }
  size_t open = plain->text.find_first_not_of(" \t\r\n");
  JsonEdit e{.client = client,
             .command = command,
             .readOnly = readOnly,
             .text = text,
             .plain = std::move(*plain),
             .open = open};
  if (e.plain.text[e.open] != '{') {
    return errorf("is not a JSON object; left as it is");
  }
  if (auto err = locateEntry(e)) {
    return std::unexpected(*err);
  }
  // One buffer, sized for the insertion, so a large file is copied once.
  std::string out;
  out.reserve(text.size() + 4096);
  out = text;
  if (command.empty()) {
    if (!e.ours) {
      return std::nullopt;
    }
    removeEntry(e, out);
  } else {
    auto written = writeEntry(e, entry, std::move(out));
    if (!written) {
      return std::nullopt;
    }
    out = std::move(*written);
  }
  if (auto err = checkEdited(e, out)) {
    return std::unexpected(*err);
  }
  return out;
}

std::string tomlString(const std::string& s) {
  return encodeJson(OrderedJson(s));
}

std::string tomlArgs(bool readOnly) {
  return readOnly ? "[\"mcp\", \"-read-only\"]" : "[\"mcp\"]";
}

// Offsets of each line's start; line N (1-based, as toml++ counts) starts at starts[N - 1].
std::vector<size_t> lineStarts(std::string_view s) {
  std::vector<size_t> starts{0};
  for (size_t i = s.find('\n'); i != std::string_view::npos; i = s.find('\n', i + 1)) {
    starts.push_back(i + 1);
  }
  return starts;
}

std::string_view lineText(std::string_view s, const std::vector<size_t>& starts, size_t line) {
  if (line == 0 || line > starts.size()) {
    return {};
  }
  size_t b = starts[line - 1];
  return s.substr(b, lineEnd(s, b) - b);
}

// The byte offset of a position toml++ reports: 1-based line, 1-based column in code points.
size_t offsetOf(std::string_view s, const std::vector<size_t>& starts,
                const toml::source_position& p) {
  if (p.line == 0 || p.line > starts.size()) {
    return s.size();
  }
  size_t at = starts[p.line - 1];
  for (size_t col = 1; col < p.column && at < s.size();) {
    ++at;
    if (at >= s.size() || (static_cast<unsigned char>(s[at]) & 0xC0) != 0x80) {
      ++col;
    }
  }
  return at;
}

// The line's text without blanks and without a comment: "[mcp_servers.vorlik]" for a header.
std::string compactLine(std::string_view line) {
  std::string out;
  for (char c : line.substr(0, line.find('#'))) {
    if (c != ' ' && c != '\t' && c != '\r') {
      out += c;
    }
  }
  return out;
}

// The lines of every [header] and [[header]] in the document, found from the parsed tables so
// a line inside a multi-line string is never taken for one.
void headerLines(const toml::table& t, std::string_view s, const std::vector<size_t>& starts,
                 std::vector<size_t>& lines) {
  for (auto&& [k, node] : t) {
    if (const toml::table* sub = node.as_table()) {
      if (!sub->is_inline()) {
        if (compactLine(lineText(s, starts, sub->source().begin.line)).starts_with("[")) {
          lines.push_back(sub->source().begin.line);
        }
        headerLines(*sub, s, starts, lines);
      }
    } else if (const toml::array* arr = node.as_array(); arr && arr->is_array_of_tables()) {
      for (auto&& el : *arr) {
        const toml::table* sub = el.as_table();
        if (sub != nullptr && !sub->is_inline()) {
          lines.push_back(sub->source().begin.line);
          headerLines(*sub, s, starts, lines);
        }
      }
    }
  }
}

// Cuts the table [<key>.vorlik] and its sub-tables out of `out` (a copy of `text`), each up to
// the next header, less the comments and blank lines just above that header, which belong to it.
void cutTomlEntry(const toml::table& doc, const std::string& text,
                  const std::vector<size_t>& starts, const std::string& key, std::string& out) {
  const std::string header = "[" + key + ".vorlik]";
  std::vector<size_t> headers;
  headerLines(doc, text, starts, headers);
  std::sort(headers.begin(), headers.end());
  // An implicit parent table reports the header that made it.
  headers.erase(std::unique(headers.begin(), headers.end()), headers.end());
  std::vector<std::pair<size_t, size_t>> cuts;
  for (size_t i = 0; i < headers.size(); ++i) {
    std::string h = compactLine(lineText(text, starts, headers[i]));
    if (h != header && !h.starts_with("[" + key + ".vorlik.") &&
        !h.starts_with("[[" + key + ".vorlik.")) {
      continue;
    }
    size_t last = i + 1 < headers.size() ? headers[i + 1] - 1 : starts.size();
    while (last > headers[i]) {
      std::string c = compactLine(lineText(text, starts, last));
      std::string_view raw = lineText(text, starts, last);
      if (!c.empty() || (!blank(raw) && raw.find('#') == std::string_view::npos)) {
        break;
      }
      --last;
    }
    size_t b = starts[headers[i] - 1];
    size_t e = last < starts.size() ? starts[last] : text.size();
    // A table at the end takes the blank line written above it along.
    if (e == text.size() && b >= 2 && text[b - 1] == '\n' && text[b - 2] == '\n') {
      --b;
    }
    cuts.emplace_back(b, e);
  }
  for (auto it = cuts.rbegin(); it != cuts.rend(); ++it) {
    out.erase(it->first, it->second - it->first);
  }
}

// True when `n` is the argument array the entry runs the server with.
bool isMcpArgs(const toml::node& n, bool readOnly) {
  std::vector<std::string> args = {"mcp"};
  if (readOnly) {
    args.emplace_back("-read-only");
  }
  const toml::array* a = n.as_array();
  if (a == nullptr || a->size() != args.size()) {
    return false;
  }
  for (size_t i = 0; i < args.size(); ++i) {
    if ((*a)[i].value<std::string>() != args[i]) {
      return false;
    }
  }
  return true;
}

// Replaces each span of `out` by its value, from the last, so that earlier offsets hold.
void replaceSpans(std::string& out, const std::vector<std::pair<size_t, size_t>>& spans,
                  const std::vector<std::string>& values) {
  std::vector<size_t> order(spans.size());
  for (size_t i = 0; i < order.size(); ++i) {
    order[i] = i;
  }
  std::sort(order.begin(), order.end(),
            [&](size_t a, size_t b) { return spans[a].first > spans[b].first; });
  for (size_t i : order) {
    out.replace(spans[i].first, spans[i].second - spans[i].first, values[i]);
  }
}

// Sets the values this program owns in our table `ours` of `out` (a copy of `text`); false when
// they are already as meant.
bool updateTomlEntry(const toml::table& ours, const std::string& text,
                     const std::vector<size_t>& starts, const AgentClient& client,
                     const std::string& command, bool readOnly, std::string& out) {
  // Only the values this program owns change, in place; other keys the user added (env,
  // cwd) and every comment stay.
  struct Want {
    std::string name, value;
    bool same;
  };
  const toml::node* cmd = ours.get("command");
  const toml::node* arr = ours.get("args");
  const toml::node* limit = ours.get(client.timeoutKey);
  Want wants[] = {
      {"command", tomlString(command), cmd && cmd->value<std::string>() == command},
      {"args", tomlArgs(readOnly), arr && isMcpArgs(*arr, readOnly)},
      {std::string(client.timeoutKey), std::to_string(client.timeoutValue),
       limit && limit->value<int64_t>() == client.timeoutValue},
  };
  std::vector<std::pair<size_t, size_t>> spans;  // of values to replace
  std::vector<std::string> values;
  std::string missing;
  bool same = true;
  for (const Want& w : wants) {
    const toml::node* n = ours.get(w.name);
    if (w.same) {
      continue;
    }
    same = false;
    if (n == nullptr) {
      missing += w.name + " = " + w.value + "\n";
      continue;
    }
    spans.emplace_back(offsetOf(text, starts, n->source().begin),
                       offsetOf(text, starts, n->source().end));
    values.push_back(w.value);
  }
  if (same) {
    return false;
  }
  replaceSpans(out, spans, values);
  size_t h = ours.source().begin.line;
  size_t afterHeader = h < starts.size() ? starts[h] : out.size();
  if (!missing.empty()) {
    if (afterHeader == out.size() && !out.ends_with('\n')) {
      missing.insert(0, "\n");
    }
    out.insert(afterHeader, missing);
  }
  return true;
}

// The edited text reads back with the entry as meant: there with `command`, or gone.
bool readsBack(const std::string& out, const std::string& key, const std::string& command) {
  toml::parse_result check = toml::parse(out);
  if (!check) {
    return false;
  }
  if (!command.empty()) {
    const toml::node* cmd = check.table().at_path(key + ".vorlik.command").node();
    return cmd != nullptr && cmd->value<std::string>() == command;
  }
  const toml::node* servers = check.table().get(key);
  return servers == nullptr || servers->as_table()->get("vorlik") == nullptr;
}

Result<std::optional<std::string>> editToml(const std::optional<std::string>& existing,
                                            const AgentClient& client, const std::string& command,
                                            bool readOnly) {
  const std::string key(client.serversKey);
  const std::string text = existing.value_or("");
  toml::parse_result parsed = toml::parse(text);
  if (!parsed) {
    return errorf("is not valid TOML (line " + std::to_string(parsed.error().source().begin.line) +
                  ": " + std::string(parsed.error().description()) + "); left as it is");
  }
  const toml::table& doc = parsed.table();
  const toml::node* servers = doc.get(key);
  if (servers != nullptr && !servers->is_table()) {
    return errorf("its \"" + key + "\" is not a table; left as it is");
  }
  const toml::table* ours = nullptr;
  if (servers != nullptr) {
    const toml::node* n = servers->as_table()->get("vorlik");
    if (n != nullptr && !n->is_table()) {
      return errorf("its \"" + key + ".vorlik\" is not a table; left as it is");
    }
    ours = n != nullptr ? n->as_table() : nullptr;
  }
  std::vector<size_t> starts = lineStarts(text);
  bool ownHeader =
      ours != nullptr && !ours->is_inline() &&
      compactLine(lineText(text, starts, ours->source().begin.line)) == "[" + key + ".vorlik]";
  if (ours != nullptr && !ownHeader) {
    return errorf("defines \"" + key + ".vorlik\" other than as its own table; left as it is" +
                  (command.empty() ? "" : pasteHint(client, command, readOnly)));
  }
  // One buffer, sized for the insertion, so a large file is copied once.
  std::string out;
  out.reserve(text.size() + 4096);
  out = text;
  if (command.empty()) {
    if (ours == nullptr) {
      return std::nullopt;
    }
    cutTomlEntry(doc, text, starts, key, out);
  } else if (ours != nullptr) {
    if (!updateTomlEntry(*ours, text, starts, client, command, readOnly, out)) {
      return std::nullopt;
    }
  } else {
    if (!out.empty()) {
      out += out.ends_with('\n') ? "\n" : "\n\n";
    }
    out += agentEntryText(client, command, readOnly);
  }
  // What was written must read back with the entry as meant; otherwise nothing is written.
  if (!readsBack(out, key, command)) {
    return errorf("cannot be edited without losing its layout; left as it is" +
                  pasteHint(client, command, readOnly));
  }
  return out;
}

}  // namespace

const AgentClient* findAgentClient(std::string_view name) {
  for (const AgentClient& c : kClients) {
    if (c.name == name) {
      return &c;
    }
  }
  return nullptr;
}

std::string agentClientNames() {
  std::string names;
  for (const AgentClient& c : kClients) {
    names += (names.empty() ? "" : ", ") + std::string(c.name);
  }
  return names;
}

std::string agentEntryText(const AgentClient& client, const std::string& command, bool readOnly) {
  if (client.format == ConfigFormat::Toml) {
    std::string t = "[" + std::string(client.serversKey) +
                    ".vorlik]\ncommand = " + tomlString(command) +
                    "\nargs = " + tomlArgs(readOnly) + "\n";
    if (!client.timeoutKey.empty()) {
      t += std::string(client.timeoutKey) + " = " + std::to_string(client.timeoutValue) + "\n";
    }
    return t;
  }
  return "\"vorlik\": " + indented(entryJson(client, command, readOnly), "") + "\n";
}

Result<std::optional<std::string>> editAgentConfig(const std::optional<std::string>& existing,
                                                   const AgentClient& client,
                                                   const std::string& command, bool readOnly) {
  if (client.format == ConfigFormat::Toml) {
    return editToml(existing, client, command, readOnly);
  }
  return editJson(existing, client, command, readOnly);
}

namespace {

// The file to edit: -config as given (relative to the working directory), else the agent's own.
Result<std::string> agentConfigPath(Env& env, const AgentClient& client,
                                    const std::string& configPath, bool projectScope) {
  if (configPath.empty()) {
    bool inHome = client.inHome && !projectScope;
    Result<std::string> base = inHome ? homeDir(env) : env.workingDirectory();
    if (!base) {
      return std::unexpected(base.error());
    }
    return *base + "/" + std::string(projectScope ? client.projectFile : client.file);
  }
  if (configPath.starts_with("/")) {
    return configPath;
  }
  auto cwd = env.workingDirectory();
  if (!cwd) {
    return std::unexpected(cwd.error());
  }
  return *cwd + "/" + configPath;
}

// Writes the edited file whole; a file made new gets its folder made too.
Status saveAgentConfig(const std::string& path, const std::string& text, bool missing) {
  if (std::string dir = parentOf(path); missing && !dir.empty()) {
    if (auto e = makeDirs(dir, kNewFolderMode)) {
      return e;
    }
  }
  return writeFileAtomic(path, text, kNewConfigMode);
}

bool isFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Without -client: the clients whose folders this machine has, and what each would get.
Status listInstalledClients(Env& env, const std::string& command, bool readOnly) {
  auto home = homeDir(env);
  if (!home) {
    return home.error();
  }
  bool any = false;
  for (const AgentClient& c : kClients) {
    bool found = false;
    for (std::string_view f : c.folders) {
      found = found || (!f.empty() && isFolder(*home + "/" + std::string(f)));
    }
    if (!found) {
      continue;
    }
    auto path = agentConfigPath(env, c, "", false);
    if (!path) {
      return path.error();
    }
    any = true;
    env.term.out << c.name << ": " << *path << "\n" << agentEntryText(c, command, readOnly) << "\n";
  }
  if (!any) {
    env.term.out << "No agent found in " << *home << " (looked for " << agentClientNames()
                 << ").\n";
  }
  env.term.out << "Add one with `vorlik mcp install -client NAME`.\n";
  return std::nullopt;
}

// What `mcp install` or `mcp remove` was asked to do.
struct ClientConfigRequest {
  std::string_view verb;
  const AgentClient& client;
  std::string configPath;
  bool projectScope = false;
  // The program the entry runs; empty to remove the entry.
  std::string command;
  bool readOnly = false;
};

// Edits the agent's file as asked and says what came of it.
Status editClientFile(Env& env, const ClientConfigRequest& r) {
  auto where = agentConfigPath(env, r.client, r.configPath, r.projectScope);
  if (!where) {
    return where.error();
  }
  const std::string& path = *where;
  bool missing = false;
  auto text = readFile(path, &missing);
  if (!text && !missing) {
    return text.error();
  }
  std::optional<std::string> existing;
  if (!missing) {
    existing = std::move(*text);
  }
  auto edited = editAgentConfig(existing, r.client, r.command, r.readOnly);
  if (!edited) {
    return Error(path + " " + edited.error().text());
  }
  if (*edited) {
    if (Status saved = saveAgentConfig(path, **edited, missing)) {
      return saved;
    }
  }
  if (r.verb == "install") {
    env.term.out << (*edited ? "Added" : "Already there:") << " vorlik in " << path << "\n";
  } else {
    env.term.out << (*edited ? "Removed" : "Not there:") << " vorlik from " << path << "\n";
  }
  return std::nullopt;
}

}  // namespace

Status runMcpClientConfig(Env& env, std::string_view verb, std::span<const std::string> args) {
  const std::string names = agentClientNames();
  const std::string what = "mcp " + std::string(verb);
  FlagSet flags(what);
  std::string& clientName = flags.stringFlag("client", "", "Agent: " + names);
  std::string& configPath =
      flags.stringFlag("config", "", "Configuration file (default: the agent's usual one)");
  bool& projectScope =
      flags.boolFlag("project-scope", false, "The project's file, for agents that have one");
  // -read-only and -print belong to install only.
  bool unused[2] = {false, false};
  bool installs = verb == "install";
  bool& readOnly =
      installs ? flags.boolFlag("read-only", false, "Offer only the read-only tools") : unused[0];
  bool& print = installs ? flags.boolFlag("print", false, "Print the entry instead of writing it")
                         : unused[1];
  auto goOn = parseCommandFlags(env, flags, args);
  if (!goOn || !*goOn) {
    return goOn ? Status{} : Status{goOn.error()};
  }
  if (!flags.rest().empty()) {
    return Error(what + ": unexpected argument " + flags.rest().front());
  }
  std::string command = installs ? runningExecutable() : "";
  if (installs && command.empty()) {
    return Error("mcp install: cannot tell where this program is installed");
  }
  if (installs && clientName.empty()) {
    return listInstalledClients(env, command, readOnly);
  }
  const AgentClient* client = findAgentClient(clientName);
  if (client == nullptr) {
    return Error(what + ": -client must be one of " + names);
  }
  if (projectScope && client->projectFile.empty()) {
    return Error(what + ": " + std::string(client->name) +
                 " has no project file; leave out -project-scope");
  }
  if (print) {
    env.term.out << agentEntryText(*client, command, readOnly);
    return std::nullopt;
  }
  return editClientFile(env, {.verb = verb,
                              .client = *client,
                              .configPath = configPath,
                              .projectScope = projectScope,
                              .command = command,
                              .readOnly = readOnly});
}

}  // namespace vorlik
