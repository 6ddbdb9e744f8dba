#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/errors.h"

namespace vorlik {

// An archive held in memory; owns its bytes. Move-only.
class Tarball {
 public:
  Tarball() = default;
  Tarball(Tarball&& other) noexcept;
  Tarball& operator=(Tarball&& other) noexcept;
  Tarball(const Tarball&) = delete;
  Tarball& operator=(const Tarball&) = delete;
  ~Tarball();

  const char* data() const { return base_; }
  size_t size() const { return size_; }
  std::string_view bytes() const { return {base_, size_}; }

 private:
  friend class TarballWriter;
  char* base_ = nullptr;
  size_t size_ = 0;
  size_t mapped_ = 0;
};

// The build context of `root` as an uncompressed tar archive: every entry
// below root in walk order (lexical, depth-first, links not followed) that
// the ignore rules keep, plus the top-level Dockerfile and .dockerignore
// whatever the rules say. Directories, regular files and symbolic links (as
// links) are stored; other special files are skipped. Any file-system
// failure fails the whole archive.
Result<Tarball> createTarball(const std::string& root);

}  // namespace vorlik
