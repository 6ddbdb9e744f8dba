/*
 * Keeps the devplane's data folder in order: an exclusive lock so one process owns it, removal of
 * build folders that have no build row, and SQL deletes that cap log lines and device codes. The
 * lock lives in an open descriptor held by DataLock until it ends. Orphan removal lists candidate
 * folders first, then asks the store about each name.
 */
#include "devplane/upkeep.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "devplane/util.h"
#include "util/fs.h"

namespace vorlik::devplane {

DataLock::~DataLock() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

Status DataLock::take(const std::string& dir) {
  std::string path = dir + "/lock";
  // O_NOFOLLOW makes the open fail if "lock" is a symbolic link instead of locking its target.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    return Error(osErrorText("open", path, errno));
  }
  // LOCK_NB makes a held lock fail at once with EWOULDBLOCK rather than wait; on any failure the
  // descriptor is closed, so nothing stays held.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) {
      return Error("the data folder " + dir + " is in use by another vorlik-devplane");
    }
    return Error(osErrorText("lock", path, err));
  }
  // The lock lasts while fd_ stays open; the destructor's close releases it.
  fd_ = fd;
  return std::nullopt;
}

bool isBuildFolderName(std::string_view name) {
  constexpr std::string_view prefix = "bld_";
  // E.g. "bld_0123456789abcdef" is 20 characters and passes; uppercase hex digits fail.
  if (name.size() != prefix.size() + 16 || !name.starts_with(prefix)) {
    return false;
  }
  for (char c : name.substr(prefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

namespace {

// The names below `dir` that look like build folders and are folders, not links to one.
Result<std::vector<std::string>> buildFolders(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    return errorf(osErrorText("open", dir, errno));
  }
  std::vector<std::string> out;
  while (const dirent* e = ::readdir(d)) {
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW makes a link to a folder report as a link, so it is skipped.
    if (isBuildFolderName(e->d_name) &&
        ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
      out.emplace_back(e->d_name);
    }
  }
  ::closedir(d);
  return out;
}

}  // namespace

Result<int> removeOrphanBuilds(Store& store, const std::string& buildsDir) {
  auto names = buildFolders(buildsDir);
  if (!names) {
    return std::unexpected(names.error());
  }
  int removed = 0;
  for (const std::string& name : *names) {
    auto row = store.queryOne("SELECT id FROM builds WHERE id = ?1", {name});
    // A query error ends the pass, possibly after some folders were already removed.
    if (!row) {
      return std::unexpected(row.error());
    }
    if (!*row) {
      removeTree(buildsDir + "/" + name);
      ++removed;
    }
  }
  return removed;
}

Database::Statement pruneLogStatement(const std::string& appId) {
  // The subquery gives the seq of the 1001st newest line; deleting it and all older lines leaves
  // 1000. With 1000 lines or fewer it gives NULL and nothing is deleted.
  return {
      "DELETE FROM logs WHERE app_id = ?1 AND seq <= (SELECT seq FROM logs WHERE app_id = ?1 "
      "ORDER BY seq DESC LIMIT 1 OFFSET ?2)",
      {appId, kLogLinesKept}};
}

Status pruneDeviceCodes(Database& db, int64_t now) {
  return db.execAll({
      {"DELETE FROM device_codes WHERE expires_at <= ?1", {now}},
      {"DELETE FROM device_codes WHERE rowid NOT IN (SELECT rowid FROM device_codes ORDER BY "
       "rowid DESC LIMIT ?1)",
       {kDeviceCodesKept}},
  });
}

Status pruneLogs(Database& db) {
  // ROW_NUMBER numbers each app's lines newest first, so lines numbered past kLogLinesKept are its
  // oldest.
  auto r = db.exec(
      "DELETE FROM logs WHERE seq IN (SELECT seq FROM (SELECT seq, ROW_NUMBER() OVER (PARTITION "
      "BY app_id ORDER BY seq DESC) AS n FROM logs) WHERE n > ?1)",
      {kLogLinesKept});
  return r ? Status() : Status(r.error());
}

}  // namespace vorlik::devplane
