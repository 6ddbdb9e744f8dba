#pragma once

#include <re2/re2.h>

#include <mutex>
#include <string>

namespace vorlik {

// A regular expression compiled once, on first use, so commands that never
// match anything never pay for compiling it. Thread-safe.
class LazyRegex {
 public:
  explicit constexpr LazyRegex(const char* pattern) : pattern_(pattern) {}
  LazyRegex(const LazyRegex&) = delete;
  LazyRegex& operator=(const LazyRegex&) = delete;

  // The compiled pattern (RE2 syntax, UTF-8).
  const re2::RE2& get() const {
    std::call_once(once_, [this] { re_ = new re2::RE2(pattern_, re2::RE2::Quiet); });
    return *re_;
  }
  const char* pattern() const { return pattern_; }

 private:
  const char* pattern_;
  mutable std::once_flag once_;
  // Lives as long as the process: the pattern may be used until exit, and a
  // trivial destructor lets patterns be constant-initialised globals.
  mutable re2::RE2* re_ = nullptr;
};

}  // namespace vorlik
