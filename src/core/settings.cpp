/*
 * Reads the program's settings from environment variables through the Env, or through a getenv it
 * is given, and falls back to built-in values when a variable is empty or malformed. Each numeric
 * reader accepts only a parse of the whole text within a fixed range. A stray character or
 * out-of-range value therefore leaves the default in place instead of failing.
 */
#include "core/settings.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>

#include "core/config.h"

namespace vorlik {
namespace {

std::string setting(const Env& env, const char* var, const char* fallback) {
  std::string v = env.getenv(var);
  // Unset and empty count the same. A set value loses a trailing slash, while the fallback is
  // returned as written.
  return v.empty() ? fallback : dropTrailingSlash(v);
}

// A whole number of seconds from 1 to a day; anything else is no setting.
std::optional<std::chrono::seconds> secondsSetting(const std::string& text) {
  int64_t n = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The parse must consume the whole text, so "30s" or " 30" is no setting. For example, "45"
  // gives 45 seconds, while "0" and "86401" give none.
  if (text.empty() || ec != std::errc() || p != text.data() + text.size() || n < 1 || n > 86400) {
    return std::nullopt;
  }
  return std::chrono::seconds(n);
}

}  // namespace

TransportLimits transportLimits(const std::function<std::string(const std::string&)>& getenv) {
  TransportLimits limits;
  if (auto s = secondsSetting(getenv("VORLIK_HTTP_CONNECT_SECONDS"))) {
    limits.connect = *s;
  }
  if (auto s = secondsSetting(getenv("VORLIK_HTTP_STALL_SECONDS"))) {
    limits.stall = *s;
  }
  return limits;
}

std::chrono::milliseconds shortenedWait(const Env& env, const char* name,
                                        std::chrono::milliseconds limit) {
  std::string text = env.getenv(name);
  int64_t n = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Only a value strictly below `limit` counts, so the variable can only shorten the wait. For
  // example, with a limit of 5000 ms, "200" gives 200 ms and "9000" gives 5000 ms.
  if (text.empty() || ec != std::errc() || p != text.data() + text.size() || n < 1 ||
      n >= limit.count()) {
    return limit;
  }
  return std::chrono::milliseconds(n);
}

std::optional<double> parseWaitScale(std::string_view text) {
  double v = 0;
  // Fixed notation only: "1e-1" parses just its "1" and then fails the whole-text check.
  auto [p, ec] =
      std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::fixed);
  // NaN fails both comparisons.
  if (text.empty() || ec != std::errc() || p != text.data() + text.size() || !(v > 0 && v <= 1)) {
    return std::nullopt;
  }
  return v;
}

namespace {
constexpr long long kShortestScaledWaitMs = 10;
}  // namespace

std::chrono::milliseconds scaledWait(const Env& env, std::chrono::milliseconds wait) {
  auto scale = parseWaitScale(env.getenv("VORLIK_WAIT_SCALE"));
  // A zero or negative wait is passed through unscaled.
  if (!scale || wait.count() <= 0) {
    return wait;
  }
  // A tiny factor must not turn a poll into a busy loop against the control plane.
  auto ms = std::llround(static_cast<double>(wait.count()) * *scale);
  // The floor is 10 ms, or the wait itself when shorter, so scaling never lengthens a wait. For
  // example, 2000 ms times 0.001 is 2 ms, which is raised to 10 ms, while a 5 ms wait stays 5 ms.
  return std::chrono::milliseconds(
      std::max<long long>(ms, std::min<long long>(wait.count(), kShortestScaledWaitMs)));
}

std::string defaultControlPlaneURL(const Env& env) {
  return setting(env, "VORLIK_API_URL", kDefaultControlPlaneURL);
}

std::string consoleURL(const Env& env) {
  return setting(env, "VORLIK_CONSOLE_URL", kDefaultConsoleURL);
}

std::string wildcardDNSSuffix(const Env& env) {
  std::string v = env.getenv("VORLIK_DNS_SUFFIX");
  // Unlike the URL settings, this keeps the value exactly as set.
  return v.empty() ? ".sslip.io" : v;
}

}  // namespace vorlik
