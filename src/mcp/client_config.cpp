#include "mcp/client_config.h"

#include <sys/stat.h>

#include <ostream>

#include "core/config.h"
#include "update/update_check.h"
#include "util/flags.h"
#include "util/fs.h"
#include "util/json.h"

namespace vorlik {
namespace {

constexpr AgentClient kClients[] = {
    {.name = "cursor", .serversKey = "mcpServers", .file = ".cursor/mcp.json", .inHome = true},
    {.name = "vscode", .serversKey = "servers", .typed = true, .file = ".vscode/mcp.json"},
    {.name = "claude-code", .serversKey = "mcpServers", .file = ".mcp.json"},
};

constexpr mode_t kNewConfigMode = 0600;
constexpr mode_t kNewFolderMode = 0700;

std::string parentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? "" : path.substr(0, slash);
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

Result<std::optional<std::string>> editAgentConfig(const std::optional<std::string>& existing,
                                                   const AgentClient& client,
                                                   const std::string& command, bool readOnly) {
  OrderedJson doc = OrderedJson::object();
  if (existing) {
    auto parsed = parseOrderedJson(*existing);
    if (!parsed || !parsed->is_object()) {
      return errorf("is not a JSON object; left as it is");
    }
    doc = std::move(*parsed);
  }
  const std::string key(client.serversKey);
  if (doc.contains(key) && !doc[key].is_object()) {
    return errorf("its \"" + key + "\" is not a JSON object; left as it is");
  }
  OrderedJson before = doc;
  if (command.empty()) {
    if (!doc.contains(key) || !doc[key].contains("vorlik")) {
      return std::nullopt;
    }
    doc[key].erase("vorlik");
  } else {
    OrderedJson entry = OrderedJson::object();
    if (client.typed) {
      entry["type"] = "stdio";
    }
    entry["command"] = command;
    entry["args"] =
        readOnly ? OrderedJson::array({"mcp", "-read-only"}) : OrderedJson::array({"mcp"});
    doc[key]["vorlik"] = std::move(entry);
  }
  if (existing && doc == before) {
    return std::nullopt;
  }
  return encodeJson(doc, true) + "\n";
}

namespace {

// The file to edit: -config as given (relative to the working directory), else the agent's own.
Result<std::string> agentConfigPath(Env& env, const AgentClient& client,
                                    const std::string& configPath) {
  if (configPath.empty()) {
    Result<std::string> base = client.inHome ? homeDir(env) : env.workingDirectory();
    if (!base) {
      return std::unexpected(base.error());
    }
    return *base + "/" + std::string(client.file);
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

}  // namespace

Status runMcpClientConfig(Env& env, std::string_view verb, std::span<const std::string> args) {
  FlagSet flags("mcp " + std::string(verb));
  std::string& clientName = flags.stringFlag("client", "", "Agent: cursor, vscode or claude-code");
  std::string& configPath =
      flags.stringFlag("config", "", "Configuration file (default: the agent's usual one)");
  bool dummy = false;
  bool& readOnly = verb == "install"
                       ? flags.boolFlag("read-only", false, "Offer only the read-only tools")
                       : dummy;
  auto parsed = flags.parse(args);
  if (!parsed) {
    return parsed.error();
  }
  if (*parsed == FlagsParsed::HelpAsked) {
    env.term.err << flags.usage();
    return std::nullopt;
  }
  const AgentClient* client = findAgentClient(clientName);
  if (client == nullptr) {
    return Error("mcp " + std::string(verb) + ": -client must be cursor, vscode or claude-code");
  }
  auto where = agentConfigPath(env, *client, configPath);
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
    existing = *text;
  }
  std::string command;
  if (verb == "install") {
    command = runningExecutable();
    if (command.empty()) {
      return Error("mcp install: cannot tell where this program is installed");
    }
  }
  auto edited = editAgentConfig(existing, *client, command, readOnly);
  if (!edited) {
    return Error(path + " " + edited.error().text());
  }
  if (*edited) {
    if (Status saved = saveAgentConfig(path, **edited, missing)) {
      return saved;
    }
  }
  if (verb == "install") {
    env.term.out << (*edited ? "Added" : "Already there:") << " vorlik in " << path << "\n";
  } else {
    env.term.out << (*edited ? "Removed" : "Not there:") << " vorlik from " << path << "\n";
  }
  return std::nullopt;
}

}  // namespace vorlik
