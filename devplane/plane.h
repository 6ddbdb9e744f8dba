#pragma once

#include <functional>
#include <memory>
#include <string>

#include "devplane/approval_gate.h"
#include "devplane/builder.h"
#include "devplane/engine.h"
#include "devplane/options.h"
#include "devplane/store.h"
#include "devplane/upkeep.h"

namespace vorlik::devplane {

// The one account every token and sign-in stands for.
inline constexpr char kUserId[] = "usr_dev";
inline constexpr char kUserName[] = "Dev User";
inline constexpr char kUserEmail[] = "dev@devplane.local";
inline constexpr char kProjectId[] = "proj_default";

// What every part of a running devplane shares: its options, address, token, state, builder and
// the engine that runs the apps (chosen at start).
struct Plane {
  explicit Plane(Options o) : opts(std::move(o)), store(log), builder(store, opts, log) {}

  Options opts;
  DataLock dataLock;
  std::string base;
  // The port `base` names.
  int port = 0;
  std::string token;
  LogSink log;
  Store store;
  // Before the builder, whose worker uses it until the builder is gone.
  std::unique_ptr<Engine> engine;
  Builder builder;
  ApprovalGate approvals;
};

}  // namespace vorlik::devplane
