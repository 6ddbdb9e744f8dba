#pragma once

// A test's own folder, removed with everything in it afterwards:
//
//   TempDir dir;
//   dir.write("web/index.html", "<p>hi</p>");
//   EXPECT_EQ(dir.read("web/index.html"), "<p>hi</p>");

#include <sys/types.h>

#include <string>
#include <string_view>

namespace vorlik::test {

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it when destroyed.
class TempDir {
 public:
  TempDir();
  // Removes the folder even where tests made parts of it read-only.
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The folder's absolute path, links resolved.
  const std::string& path() const { return path_; }
  // The folder joined with `rel`.
  std::string file(std::string_view rel) const;
  // Writes `data` to `rel` with `mode`, creating parent folders; throws on failure.
  void write(std::string_view rel, std::string_view data, mode_t mode = 0644) const;
  // The whole content of `rel`; throws when it cannot be read.
  std::string read(std::string_view rel) const;
  // Whether `rel` exists (a dangling link counts).
  bool exists(std::string_view rel) const;
  // Permission bits of `rel` (0 when it does not exist).
  mode_t mode(std::string_view rel) const;

 private:
  std::string path_;
};

}  // namespace vorlik::test
