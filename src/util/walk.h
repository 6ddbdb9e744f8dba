#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>
#include <string_view>

namespace vorlik {

// What a walk callback wants next.
enum class WalkAction {
  Continue,  // go on (into the entry when it is a directory)
  SkipDir,   // do not descend into this directory (for other entries: go on)
  Stop,      // end the walk now
};

// One entry met by walkTree. Views and pointers are valid during the callback only.
struct WalkEntry {
  // Path relative to the root, "/" between elements; empty for the root itself
  // (which is only ever reported with an error).
  std::string_view path;
  // Last element of `path`.
  std::string_view name;
  // Open descriptor of the directory holding the entry, for the *at calls.
  int dirFd = -1;
  // The entry's own metadata (not following links); nullptr when it could not be read.
  const struct stat* st = nullptr;
  // 0, or the errno of what failed: reading the metadata (st is nullptr) or
  // opening or reading the directory (st is set; reported after the entry itself).
  int err = 0;
  // The failed operation, such as "lstat", "open" or "readdir"; empty without error.
  const char* op = "";
};

// Walks the tree below `root` depth-first, never following symbolic links,
// each directory's entries in byte order of their names, calling `visit` for
// every entry before its contents. Failures go to `visit` as entries with
// `err` set; its answer decides whether the walk goes on. Returns false when
// `visit` stopped the walk.
bool walkTree(const std::string& root, const std::function<WalkAction(const WalkEntry&)>& visit);

// "op root/path: reason" for an entry that carries an error.
std::string walkErrorText(const std::string& root, const WalkEntry& e);

}  // namespace vorlik
