#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/env.h"

namespace vorlik {

// The control plane sign-in uses when no URL is known: VORLIK_API_URL when
// set, else the product's own.
std::string defaultControlPlaneURL(const Env& env);
// The web console that hosts the sign-in page (VORLIK_CONSOLE_URL overrides).
std::string consoleURL(const Env& env);
// The wildcard-DNS suffix for generated host names (VORLIK_DNS_SUFFIX overrides).
std::string wildcardDNSSuffix(const Env& env);

// The real transport's limits; VORLIK_HTTP_CONNECT_SECONDS and VORLIK_HTTP_STALL_SECONDS (whole
// positive seconds) replace the connect and stall limits, so tests need not wait minutes.
TransportLimits transportLimits(const std::function<std::string(const std::string&)>& getenv);

// `limit`, or the whole milliseconds the variable `name` holds when that is shorter: a wait
// tests shorten so they need not sit it out. Anything else is no setting.
std::chrono::milliseconds shortenedWait(const Env& env, const char* name,
                                        std::chrono::milliseconds limit);

// The factor `text` holds as VORLIK_WAIT_SCALE: a decimal number above 0 and at most 1; anything
// else (empty, malformed, 0 or less, above 1) is no setting.
std::optional<double> parseWaitScale(std::string_view text);

// `wait` times VORLIK_WAIT_SCALE (at least 10 ms, or `wait` when that is shorter), or `wait`
// itself without that setting: polls keep to at most a hundred a second. Every
// fixed pause and probe limit of the program goes through it, so tests need not sit them out.
std::chrono::milliseconds scaledWait(const Env& env, std::chrono::milliseconds wait);

inline constexpr const char* kDefaultControlPlaneURL = "https://api.vorlik.dev";
inline constexpr const char* kDefaultConsoleURL = "https://vorlik.dev";

}  // namespace vorlik
