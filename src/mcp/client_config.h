#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/env.h"
#include "util/errors.h"

namespace vorlik {

enum class ConfigFormat { Json, Toml };

// An agent whose configuration file can name this server.
struct AgentClient {
  std::string_view name = {};
  ConfigFormat format = ConfigFormat::Json;
  // Member of the top object (JSON) or table (TOML) that holds the servers.
  std::string_view serversKey = {};
  // The entry carries "type": "stdio".
  bool typed = false;
  // Member of the entry that bounds a tool call, and its value: the clients' defaults (60 s and
  // 10 min) would cut a deploy short.
  std::string_view timeoutKey = {};
  long timeoutValue = 0;
  // The file, relative to the home directory (`inHome`) or to the working directory.
  std::string_view file = {};
  bool inHome = false;
  // The file for one project, relative to the working directory; empty when the client has none.
  std::string_view projectFile = {};
  // Folders under the home directory whose presence shows the client is installed.
  std::string_view folders[2] = {};
};

// The client called `name`; nullptr when unknown.
const AgentClient* findAgentClient(std::string_view name);

// The names of every client, comma-separated.
std::string agentClientNames();

// The entry as it would appear in the client's file: for JSON the `"vorlik": {...}` member to
// put in the servers object, for TOML the whole table.
std::string agentEntryText(const AgentClient& client, const std::string& command, bool readOnly);

// The configuration text after adding (`command` set) or removing (`command` empty) the
// "vorlik" entry; nullopt when nothing changes. `existing` is the file's text, nullopt when there
// is no file. Everything else in the file, comments included, stays byte for byte; a file not
// valid in its format, or one that cannot be edited without losing something, is an error.
Result<std::optional<std::string>> editAgentConfig(const std::optional<std::string>& existing,
                                                   const AgentClient& client,
                                                   const std::string& command, bool readOnly);

// `vorlik mcp install|remove [-client NAME] [-config PATH] [-project-scope] [-read-only] [-print]`.
Status runMcpClientConfig(Env& env, std::string_view verb, std::span<const std::string> args);

}  // namespace vorlik
