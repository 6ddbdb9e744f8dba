/*
 * Reports the process's working directory as a string and takes the last element of a directory
 * path.
 */
#include "util/paths.h"

#include <filesystem>
#include <system_error>

namespace vorlik {

Result<std::string> processWorkingDirectory() {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::current_path(ec);
  if (ec) {
    return std::unexpected(wrap("working directory", Error(ec.message())));
  }
  return dir.string();
}

std::string baseName(std::string_view dir) {
  // Trailing slashes go first, so "/a/b/" gives "b", while "/" keeps its one byte.
  while (dir.size() > 1 && dir.ends_with('/')) {
    dir.remove_suffix(1);
  }
  size_t slash = dir.rfind('/');
  return std::string(slash == std::string_view::npos ? dir : dir.substr(slash + 1));
}

}  // namespace vorlik
