#pragma once

#include <re2/re2.h>

#include <memory>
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
    std::call_once(once_, [this] { re_ = std::make_unique<re2::RE2>(pattern_, re2::RE2::Quiet); });
    return *re_;
  }
  const char* pattern() const { return pattern_; }

 private:
  const char* pattern_;
  mutable std::once_flag once_;
  mutable std::unique_ptr<re2::RE2> re_;
};

}  // namespace vorlik
