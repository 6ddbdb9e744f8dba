#pragma once

#include <chrono>
#include <string>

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

inline constexpr const char* kDefaultControlPlaneURL = "https://api.vorlik.dev";
inline constexpr const char* kDefaultConsoleURL = "https://vorlik.dev";

}  // namespace vorlik
