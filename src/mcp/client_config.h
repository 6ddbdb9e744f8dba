#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/env.h"
#include "util/errors.h"

namespace vorlik {

// An agent whose configuration file can name this server.
struct AgentClient {
  std::string_view name;
  // Member of the top object that holds the servers.
  std::string_view serversKey;
  // The entry carries "type": "stdio".
  bool typed = false;
  // The file, relative to the home directory (`inHome`) or to the working directory.
  std::string_view file;
  bool inHome = false;
};

// The client called `name` (cursor, vscode, claude-code); nullptr when unknown.
const AgentClient* findAgentClient(std::string_view name);

// The configuration text after adding (`command` set) or removing (`command` empty) the
// "vorlik" entry; nullopt when nothing changes. `existing` is the file's text, nullopt when there
// is no file. Every other member keeps its place; text that is not a JSON object is an error.
Result<std::optional<std::string>> editAgentConfig(const std::optional<std::string>& existing,
                                                   const AgentClient& client,
                                                   const std::string& command, bool readOnly);

// `vorlik mcp install|remove -client NAME [-config PATH] [-read-only]`.
Status runMcpClientConfig(Env& env, std::string_view verb, std::span<const std::string> args);

}  // namespace vorlik
