#pragma once

#include <memory>
#include <sstream>
#include <string>

#include "core/env.h"
#include "core/system.h"
#include "mcp/deploy_runs.h"
#include "mcp/server.h"
#include "mcp/workspace.h"

namespace vorlik {

// What every call's Env is built from: the process's outside dependencies and the global
// options given to the server, which act as each call's defaults.
struct ToolHost {
  HttpClient& http;
  std::function<std::string(const std::string&)> getenv;
  // The server's working directory.
  std::function<Result<std::string>()> workingDirectory;
  std::function<std::string()> hostName;
  std::function<Status(std::span<unsigned char>)> randomBytes;
  GlobalOptions defaults;
  // The folders calls may act in; every call's `path` is read against it.
  std::shared_ptr<Workspace> workspace;
  // Writes to one app, and deploys of one folder, wait for each other.
  std::shared_ptr<KeyedLocks> locks = std::make_shared<KeyedLocks>();
  // Deploys started without waiting. Last, so their threads are ended and joined before anything
  // they use goes.
  std::shared_ptr<DeployRuns> runs = std::make_shared<DeployRuns>();
};

// The Env one tool call runs in: its own folder and options, quiet streams (nothing it prints
// reaches the connection), no browser, no question ever asked, and the call's own token, which
// ends its waits and abandons its requests without touching any other call.
class CallScope {
 public:
  CallScope(const ToolHost& host, const ToolCall& call, std::string folder);
  Env& env() { return env_; }

 private:
  class NoBrowser final : public Browser {
   public:
    bool open(const std::string&) override { return false; }
  };

  std::istringstream in_;
  std::ostringstream out_;
  std::ostringstream err_;
  Terminal term_;
  SystemClock clock_;
  NoBrowser browser_;
  Env env_;
};

}  // namespace vorlik
