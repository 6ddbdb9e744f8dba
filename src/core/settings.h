#pragma once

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

inline constexpr const char* kDefaultControlPlaneURL = "https://api.vorlik.dev";
inline constexpr const char* kDefaultConsoleURL = "https://vorlik.dev";

}  // namespace vorlik
