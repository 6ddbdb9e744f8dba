#pragma once

#include <memory>
#include <sstream>
#include <string>

#include "core/env.h"
#include "mcp/server.h"

namespace vorlik {

// What every call's Env is built from: the process's outside dependencies and the global
// options given to the server, which act as each call's defaults.
struct ToolHost {
  HttpClient& http;
  std::function<std::string(const std::string&)> getenv;
  // The server's working directory, against which `path` arguments are read.
  std::function<Result<std::string>()> workingDirectory;
  std::function<std::string()> hostName;
  std::function<Status(std::span<unsigned char>)> randomBytes;
  GlobalOptions defaults;
};

// An HTTP client whose requests are abandoned (within a second) once `cancel` is set.
class CancellableHttp final : public HttpClient {
 public:
  CancellableHttp(HttpClient& inner, std::shared_ptr<CancelToken> cancel)
      : inner_(inner), cancel_(std::move(cancel)) {}
  Result<HttpResponse> send(const HttpRequest& request) override;

 private:
  HttpClient& inner_;
  std::shared_ptr<CancelToken> cancel_;
};

// The Env one tool call runs in: its own folder and options, quiet streams (nothing it prints
// reaches the connection), no browser, no question ever asked, and waits that end on cancel.
class CallScope {
 public:
  CallScope(const ToolHost& host, const ToolCall& call, std::string folder);
  Env& env() { return env_; }

 private:
  class CancelClock final : public Clock {
   public:
    explicit CancelClock(std::shared_ptr<CancelToken> cancel) : cancel_(std::move(cancel)) {}
    std::chrono::system_clock::time_point now() override {
      return std::chrono::system_clock::now();
    }
    bool sleep(std::chrono::milliseconds d) override { return cancel_->sleepFor(d); }

   private:
    std::shared_ptr<CancelToken> cancel_;
  };
  class NoBrowser final : public Browser {
   public:
    bool open(const std::string&) override { return false; }
  };

  std::istringstream in_;
  std::ostringstream out_;
  std::ostringstream err_;
  Terminal term_;
  CancellableHttp http_;
  CancelClock clock_;
  NoBrowser browser_;
  Env env_;
};

}  // namespace vorlik
