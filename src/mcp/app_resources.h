#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/call_env.h"
#include "mcp/server.h"

// What an agent reads about one app without calling a tool: its recent container logs and its
// last build's log, as resources by app (vorlik://apps/{app}/logs, vorlik://apps/{app}/build-log).
namespace vorlik {

// The resources each app has.
enum class AppResourceKind { Logs, BuildLog };

// What an app resource's URI names: the app as it gives it (a name or an id) and which resource.
struct AppResourceRef {
  std::string app;
  AppResourceKind kind = AppResourceKind::Logs;
};

// How many lines of its container logs an app's logs resource holds.
inline constexpr size_t kLogResourceLines = 200;

// The URI of `kind` of app `app`, the app percent-encoded as one path segment.
std::string appResourceUri(std::string_view app, AppResourceKind kind);
// What `uri` names; nullopt when it names no app resource (another scheme or shape, an empty
// app, a malformed escape, a control character).
std::optional<AppResourceRef> parseAppResourceUri(std::string_view uri);
// The key a subscription to app `appId`'s build log follows, and that a run building it names
// as each new line arrives.
std::string buildLogKey(std::string_view appId);

// The templates, listing, reads and build-log subscriptions of the app resources, each request
// running in an Env of its own over `host`.
McpResources appResources(const ToolHost& host);

}  // namespace vorlik
