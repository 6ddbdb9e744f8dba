#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/env.h"
#include "util/errors.h"

namespace vorlik {

// One event of the app, as the events answer lists it.
struct StatusEvent {
  std::string Type{};
  std::string Reason{};
  std::string Message{};
  std::string Timestamp{};
};

// One snapshot of an app: replicas, latest deployment, build and events. Parts whose request
// failed stay empty.
struct StatusData {
  std::string Status{};
  int64_t ReadyReplicas = 0;
  int64_t DesiredReplicas = 0;
  std::string DepID{};
  std::string DepStatus{};
  std::string BuildStatus{};
  std::string BuildLog{};
  std::vector<StatusEvent> Events{};
};

// How often the status view refreshes.
inline constexpr std::chrono::seconds kStatusRefresh{3};

// Collects a snapshot of link's app with four requests. Only the status request can fail the
// whole: a transport failure as it is, any status but 200 as "status failed: <body>".
Result<StatusData> fetchStatusData(Env& env, const ProjectConfig& link);

// The full view of a snapshot, as the first refresh prints it.
std::string renderFullStatus(const Env& env, const StatusData& s);
// The one-line summary of a later refresh.
std::string renderStatusSummary(const Env& env, const StatusData& s);
// Prints renderFullStatus.
void printFullStatus(Env& env, const StatusData& s);

// The status command: watches the app linked to the working directory, refreshing every three
// seconds until Ctrl+C (success) or a failed status request (that error).
Status runStatusLoop(Env& env, Args args = {});
// runStatusLoop for the folder `root`.
Status runStatusLoopIn(Env& env, const std::string& root);

}  // namespace vorlik
