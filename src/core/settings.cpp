#include "core/settings.h"

#include "core/config.h"

namespace vorlik {
namespace {

std::string setting(const Env& env, const char* var, const char* fallback) {
  std::string v = env.getenv(var);
  return v.empty() ? fallback : dropTrailingSlash(v);
}

}  // namespace

std::string defaultControlPlaneURL(const Env& env) {
  return setting(env, "VORLIK_API_URL", kDefaultControlPlaneURL);
}

std::string consoleURL(const Env& env) {
  return setting(env, "VORLIK_CONSOLE_URL", kDefaultConsoleURL);
}

std::string wildcardDNSSuffix(const Env& env) {
  std::string v = env.getenv("VORLIK_DNS_SUFFIX");
  return v.empty() ? ".sslip.io" : v;
}

}  // namespace vorlik
