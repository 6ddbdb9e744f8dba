#pragma once

#include <cstdint>
#include <string>

#include "devplane/store.h"
#include "util/errors.h"

namespace vorlik::devplane {

// Log lines kept per app; older ones are deleted as new ones arrive.
inline constexpr int64_t kLogLinesKept = 1000;
// Device sign-in codes kept at most, the newest asked, however many are asked for.
inline constexpr int64_t kDeviceCodesKept = 1000;

// The data folder held by this process alone: a second devplane on it is refused.
class DataLock {
 public:
  DataLock() = default;
  ~DataLock();
  DataLock(const DataLock&) = delete;
  DataLock& operator=(const DataLock&) = delete;

  // Takes the lock on `<dir>/lock` without waiting; an error naming the folder when another
  // process holds it. Held until this object ends.
  Status take(const std::string& dir);

 private:
  int fd_ = -1;
};

// True for the name of a build folder this devplane makes: "bld_" and 16 lowercase hex digits.
bool isBuildFolderName(std::string_view name);

// Removes the build folders below `buildsDir` that have no build row (an upload cut short by a
// crash leaves one); links and foreign names are left alone. The number removed.
Result<int> removeOrphanBuilds(Store& store, const std::string& buildsDir);

// The statement that deletes an app's log lines beyond the newest kLogLinesKept.
Database::Statement pruneLogStatement(const std::string& appId);
// Deletes expired device codes and all but the newest kDeviceCodesKept.
Status pruneDeviceCodes(Database& db, int64_t now);
// Deletes every app's log lines beyond the newest kLogLinesKept.
Status pruneLogs(Database& db);

}  // namespace vorlik::devplane
