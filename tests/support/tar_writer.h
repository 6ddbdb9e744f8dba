#pragma once

// Tar archives for tests and fuzz targets, built with libarchive:
//   std::string tar = writeTar({file("Dockerfile", "FROM x\n"), symlink("l", "..")});
// Names and link targets go in exactly as given (up to a NUL byte), so hostile ones can be tried.

#include <archive.h>
#include <archive_entry.h>

#include <string>
#include <vector>

namespace vorlik::test {

// One entry of a test archive.
struct TarItem {
  std::string path;
  std::string content;
  char type = 'f';  // f file, d folder, l symbolic link, h hard link
  std::string link;
  int mode = 0644;
};

inline TarItem file(std::string path, std::string content) {
  return TarItem{std::move(path), std::move(content), 'f', "", 0644};
}
inline TarItem folder(std::string path) {
  return TarItem{std::move(path), "", 'd', "", 0755};
}
inline TarItem symlink(std::string path, std::string target) {
  return TarItem{std::move(path), "", 'l', std::move(target), 0777};
}
inline TarItem hardlink(std::string path, std::string target) {
  return TarItem{std::move(path), "", 'h', std::move(target), 0644};
}

// A tar archive (pax, uncompressed) holding `items` in order. An entry whose header libarchive
// refuses is left out, and "<path>: <reason>" goes to `refused` when given.
inline std::string writeTar(const std::vector<TarItem>& items,
                            std::vector<std::string>* refused = nullptr) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* data, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(data)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const TarItem& item : items) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, item.path.c_str());
    archive_entry_set_perm(e, item.mode);
    archive_entry_set_mtime(e, 1700000000, 0);
    switch (item.type) {
      case 'd':
        archive_entry_set_filetype(e, AE_IFDIR);
        break;
      case 'l':
        archive_entry_set_filetype(e, AE_IFLNK);
        archive_entry_set_symlink(e, item.link.c_str());
        break;
      case 'h':
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_hardlink(e, item.link.c_str());
        break;
      default:
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_size(e, static_cast<la_int64_t>(item.content.size()));
    }
    if (archive_write_header(a, e) != ARCHIVE_OK) {
      if (refused != nullptr) {
        const char* why = archive_error_string(a);
        refused->push_back(item.path + ": " + (why != nullptr ? why : "refused"));
      }
    } else if (item.type == 'f' && !item.content.empty()) {
      archive_write_data(a, item.content.data(), item.content.size());
    }
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

}  // namespace vorlik::test
