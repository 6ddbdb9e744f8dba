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

int runMcpClientConfig(Env& env, std::string_view verb, std::span<const std::string> args) {
  FlagSet flags("mcp " + std::string(verb));
  std::string& clientName = flags.stringFlag("client", "", "Agent: cursor, vscode or claude-code");
  std::string& configPath =
      flags.stringFlag("config", "", "Configuration file (default: the agent's usual one)");
  bool dummy = false;
  bool& readOnly = verb == "install"
                       ? flags.boolFlag("read-only", false, "Offer only the read-only tools")
                       : dummy;
  if (int status = flags.parse(args, env.term.err); status >= 0) {
    return status;
  }
  const AgentClient* client = findAgentClient(clientName);
  if (client == nullptr) {
    env.term.err << "mcp " << verb << ": -client must be cursor, vscode or claude-code\n";
    return 1;
  }
  auto where = agentConfigPath(env, *client, configPath);
  if (!where) {
    env.term.err << where.error().text() << "\n";
    return 1;
  }
  const std::string& path = *where;
  bool missing = false;
  auto text = readFile(path, &missing);
  if (!text && !missing) {
    env.term.err << text.error().text() << "\n";
    return 1;
  }
  std::optional<std::string> existing;
  if (!missing) {
    existing = *text;
  }
  std::string command;
  if (verb == "install") {
    command = runningExecutable();
    if (command.empty()) {
      env.term.err << "mcp install: cannot tell where this program is installed\n";
      return 1;
    }
  }
  auto edited = editAgentConfig(existing, *client, command, readOnly);
  if (!edited) {
    env.term.err << path << " " << edited.error().text() << "\n";
    return 1;
  }
  if (*edited) {
    if (auto e = saveAgentConfig(path, **edited, missing)) {
      env.term.err << e->text() << "\n";
      return 1;
    }
  }
  if (verb == "install") {
    env.term.out << (*edited ? "Added" : "Already there:") << " vorlik in " << path << "\n";
  } else {
    env.term.out << (*edited ? "Removed" : "Not there:") << " vorlik from " << path << "\n";
  }
  return 0;
}

}  // namespace vorlik
