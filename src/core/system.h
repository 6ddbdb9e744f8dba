#pragma once

#include <string>

#include "core/env.h"

namespace vorlik {

// The real clock; sleeps end early once `cancel` is cancelled (by default Ctrl+C's token, while
// a scope catches it).
class SystemClock final : public Clock {
 public:
  explicit SystemClock(CancelToken cancel = interruptToken()) : cancel_(std::move(cancel)) {}
  std::chrono::system_clock::time_point now() override;
  bool sleep(std::chrono::milliseconds d) override;

 private:
  CancelToken cancel_;
};

// Opens URLs with `open` on macOS, `xdg-open` elsewhere when a display is set; an empty URL or
// one that starts with "-" is never handed over.
class SystemBrowser final : public Browser {
 public:
  explicit SystemBrowser(std::function<std::string(const std::string&)> getenv)
      : getenv_(std::move(getenv)) {}
  bool open(const std::string& url) override;

 private:
  std::function<std::string(const std::string&)> getenv_;
};

// Finds an executable named `name` on PATH; empty when there is none.
std::string lookPath(const std::string& name, const std::string& pathVar);

// Reads an environment variable of this process; empty when unset.
std::string processEnv(const std::string& name);

}  // namespace vorlik
