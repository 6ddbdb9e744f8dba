#include "devplane/tarball.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>

#include "util/fs.h"
#include "util/match.h"
#include "util/text.h"

namespace vorlik::devplane {
namespace {

constexpr int64_t kDockerfileLimit = 1 << 20;
// Links followed in one lookup before Linux answers ELOOP.
constexpr int kMaxLinkHops = 40;

struct ReaderFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using Reader = std::unique_ptr<archive, ReaderFree>;

Result<Reader> openReader(std::string_view bytes) {
  if (bytes.empty()) {
    return errorf("the upload is not a tar archive: it is empty");
  }
  Reader r(archive_read_new());
  archive_read_support_format_tar(r.get());
  if (archive_read_open_memory(r.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return errorf("the upload is not a tar archive: " +
                  std::string(archive_error_string(r.get()) ? archive_error_string(r.get()) : ""));
  }
  return r;
}

EntryType typeOf(archive_entry* e) {
  if (archive_entry_hardlink(e) != nullptr) {
    return EntryType::Hardlink;
  }
  switch (archive_entry_filetype(e)) {
    case AE_IFREG:
      return EntryType::File;
    case AE_IFDIR:
      return EntryType::Dir;
    case AE_IFLNK:
      return EntryType::Symlink;
    default:
      return EntryType::Other;
  }
}

std::string parentOf(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? "" : std::string(path.substr(0, slash));
}

std::string baseOf(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Opens the folder `rel` below `rootFd`, one element at a time without following links,
// creating missing folders when `create` is set.
Result<int> openDirBelow(int rootFd, std::string_view rel, bool create) {
  int fd = ::dup(rootFd);
  if (fd < 0) {
    return errorf(osErrorText("dup", "", errno));
  }
  if (rel.empty()) {
    return fd;
  }
  for (const std::string& part : split(rel, '/')) {
    int next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && create) {
      if (::mkdirat(fd, part.c_str(), 0755) != 0 && errno != EEXIST) {
        int err = errno;
        ::close(fd);
        return errorf(osErrorText("mkdir", std::string(rel), err));
      }
      next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    int err = errno;
    ::close(fd);
    if (next < 0) {
      return errorf(osErrorText("open", std::string(rel), err));
    }
    fd = next;
  }
  return fd;
}

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) {
      ::close(fd);
    }
  }
};

}  // namespace

std::optional<std::string> normaliseEntryName(std::string_view name) {
  if (!name.empty() && name[0] == '/') {
    return std::nullopt;
  }
  std::string out;
  for (const std::string& part : split(name, '/')) {
    if (part.empty() || part == ".") {
      continue;
    }
    if (part == "..") {
      return std::nullopt;
    }
    if (!out.empty()) {
      out += '/';
    }
    out += part;
  }
  return out;
}

LinkReach resolvesInside(std::string_view path, std::string_view target,
                         const std::map<std::string, std::string>& links) {
  // Elements still to walk, the next one last; the link's own folder is walked first, as the
  // system would, in case a link stands there.
  std::vector<std::string> pending;
  auto pushPath = [&pending](std::string_view text) {
    std::vector<std::string> parts = split(text, '/');
    pending.insert(pending.end(), parts.rbegin(), parts.rend());
  };
  if (target.empty() || target[0] == '/') {
    return LinkReach::Outside;
  }
  pushPath(target);
  pushPath(parentOf(path));
  std::string at;  // the folder reached, relative to the top, "" for the top itself
  int hops = 1;    // the link itself
  while (!pending.empty()) {
    std::string part = std::move(pending.back());
    pending.pop_back();
    if (part.empty() || part == ".") {
      continue;
    }
    if (part == "..") {
      if (at.empty()) {
        return LinkReach::Outside;
      }
      size_t slash = at.rfind('/');
      at.resize(slash == std::string::npos ? 0 : slash);
      continue;
    }
    size_t mark = at.size();
    at += (at.empty() ? "" : "/") + part;
    auto link = links.find(at);
    if (link == links.end()) {
      continue;
    }
    at.resize(mark);
    // The system gives up on a longer chain; such a link reaches nothing, and no build uses it.
    if (++hops > kMaxLinkHops) {
      return LinkReach::Loop;
    }
    if (link->second.empty() || link->second[0] == '/') {
      return LinkReach::Outside;
    }
    pushPath(link->second);
  }
  return LinkReach::Inside;
}

namespace {

// The symbolic links the unpacked tree will hold, by path: a later file or hard link of the same
// name replaces a link, and a hard link to a link is a second link with the same target.
std::map<std::string, std::string> linksOf(const std::vector<TarEntry>& entries) {
  std::map<std::string, std::string> links;
  for (const TarEntry& e : entries) {
    if (e.type == EntryType::Symlink) {
      links[e.path] = e.link;
    } else if (e.type == EntryType::Hardlink && links.contains(e.link)) {
      links[e.path] = links[e.link];
    } else if (e.type == EntryType::File || e.type == EntryType::Hardlink) {
      links.erase(e.path);
    }
  }
  return links;
}

// Refuses a link whose target, followed through the tree's other links, leaves the tree: each
// link alone may look harmless ("l -> ../.." two folders down, "t -> d/e/l/../../../x").
Status refuseLinksLeading(const std::vector<TarEntry>& entries) {
  std::map<std::string, std::string> links = linksOf(entries);
  for (const auto& [path, target] : links) {
    LinkReach reach = resolvesInside(path, target, links);
    if (reach == LinkReach::Loop) {
      return Error("symbolic link " + quote(path) +
                   " leads round a cycle of links or through more than " +
                   std::to_string(kMaxLinkHops) + " of them (" + quote(target) + ")");
    }
    if (reach == LinkReach::Outside) {
      return Error("symbolic link " + quote(path) + " points outside the build context (" +
                   quote(target) + " through the archive's other links)");
    }
  }
  return std::nullopt;
}

// What the unpacked tree holds at each path so far: entries placed and the folders made for them.
using Placed = std::map<std::string, EntryType>;

// A name or link target the system cannot create: an element over NAME_MAX or the whole over
// PATH_MAX fails at unpacking, long after the upload was accepted.
bool tooLong(std::string_view text) {
  constexpr size_t kNameMax = 255;
  constexpr size_t kPathMax = 4095;
  if (text.size() > kPathMax) {
    return true;
  }
  for (const std::string& part : split(text, '/')) {
    if (part.size() > kNameMax) {
      return true;
    }
  }
  return false;
}

// The name for a message: a refused name may be very long.
std::string shown(std::string_view name) {
  constexpr size_t kShown = 80;
  return name.size() <= kShown ? quote(name) : quote(std::string(name.substr(0, kShown)) + "...");
}

// Refuses an entry below a symbolic link or a file placed earlier, or a sparse one: a sparse
// entry unpacks to far more bytes than the upload holds, and no build context needs one.
Status refuseEntry(archive_entry* e, const std::string& rawName, const std::string& name,
                   const Placed& placed) {
  if (tooLong(name)) {
    return Error("archive entry " + shown(rawName) + " has a name longer than the system allows");
  }
  for (std::string up = parentOf(name); !up.empty(); up = parentOf(up)) {
    auto at = placed.find(up);
    if (at != placed.end() && at->second == EntryType::Symlink) {
      return Error("archive entry " + quote(rawName) + " lies below the symbolic link " +
                   quote(up));
    }
    if (at != placed.end() && at->second != EntryType::Dir) {
      return Error("archive entry " + quote(rawName) + " lies below the file " + quote(up));
    }
  }
  if (archive_entry_sparse_count(e) > 0) {
    return Error("archive entry " + quote(rawName) + " is a sparse file, which is not accepted");
  }
  return std::nullopt;
}

// Refuses an entry that cannot take its place in the tree built so far: a folder over a link or
// a file, anything else over a folder, or a hard link to a folder, to itself or to nothing
// unpacked before it.
Status refusePlacement(const TarEntry& entry, const std::string& rawName, const Placed& placed) {
  auto here = placed.find(entry.path);
  if (here != placed.end() && (here->second == EntryType::Dir) != (entry.type == EntryType::Dir)) {
    return Error("archive entry " + quote(rawName) + " would replace the " +
                 (here->second == EntryType::Dir       ? "folder"
                  : here->second == EntryType::Symlink ? "symbolic link"
                                                       : "file") +
                 " of that name");
  }
  if (entry.type == EntryType::Symlink && tooLong(entry.link)) {
    return Error("symbolic link " + quote(rawName) + " has a target longer than the system allows");
  }
  if (entry.type != EntryType::Hardlink) {
    return std::nullopt;
  }
  if (entry.link == entry.path) {
    return Error("hard link " + quote(rawName) + " points to itself");
  }
  auto target = placed.find(entry.link);
  if (target == placed.end() || target->second == EntryType::Other) {
    return Error("hard link " + quote(rawName) + " points to " + shown(entry.link) +
                 ", which no earlier entry of the archive makes");
  }
  if (target->second == EntryType::Dir) {
    return Error("hard link " + quote(rawName) + " points to the folder " + quote(entry.link));
  }
  return std::nullopt;
}

// Records what `entry` leaves at its path: a hard link is whatever it links to.
void place(Placed& placed, const TarEntry& entry) {
  for (std::string up = parentOf(entry.path); !up.empty(); up = parentOf(up)) {
    placed.emplace(up, EntryType::Dir);
  }
  if (entry.type == EntryType::Other) {
    return;  // not unpacked: whatever stood there stays
  }
  placed[entry.path] = entry.type == EntryType::Hardlink ? placed.at(entry.link) : entry.type;
}

// The entry's record; a link must point inside the build context.
Result<TarEntry> entryOf(archive_entry* e, const std::string& rawName, const std::string& name) {
  TarEntry entry;
  entry.path = name;
  entry.type = typeOf(e);
  entry.size = archive_entry_size(e);
  entry.executable = (archive_entry_perm(e) & 0111) != 0;
  if (entry.type == EntryType::Symlink) {
    const char* target = archive_entry_symlink(e);
    entry.link = target != nullptr ? target : "";
    // Relative targets are judged once the whole tree is known: "t -> s/../.." stays inside
    // when s is a link two folders down.
    if (entry.link.empty()) {
      return errorf("symbolic link " + quote(rawName) + " has no target");
    }
    if (entry.link[0] == '/') {
      return errorf("symbolic link " + quote(rawName) + " points outside the build context (" +
                    quote(entry.link) + ")");
    }
  } else if (entry.type == EntryType::Hardlink) {
    const char* target = archive_entry_hardlink(e);
    auto norm = normaliseEntryName(target != nullptr ? target : "");
    if (!norm || norm->empty()) {
      return errorf("hard link " + quote(rawName) + " points outside the build context");
    }
    entry.link = *norm;
  }
  return entry;
}

// The current entry's data, `size` bytes at most.
Result<std::string> readEntryText(archive* a, int64_t size) {
  std::string text(static_cast<size_t>(size), '\0');
  la_ssize_t got = archive_read_data(a, text.data(), text.size());
  if (got < 0) {
    return errorf("the upload is a damaged tar archive: " +
                  std::string(archive_error_string(a) ? archive_error_string(a) : ""));
  }
  text.resize(static_cast<size_t>(got));
  return text;
}

}  // namespace

Result<TarListing> inspectTar(std::string_view bytes) {
  auto reader = openReader(bytes);
  if (!reader) {
    return std::unexpected(reader.error());
  }
  archive* a = reader->get();
  TarListing out;
  Placed placed;
  for (;;) {
    archive_entry* e = nullptr;
    int rc = archive_read_next_header(a, &e);
    if (rc == ARCHIVE_EOF) {
      break;
    }
    if (rc < ARCHIVE_WARN) {
      const char* why = archive_error_string(a);
      std::string text = why != nullptr ? why : "unreadable archive";
      return errorf(out.entries.empty() ? "the upload is not a tar archive: " + text
                                        : "the upload is a damaged tar archive: " + text);
    }
    const char* raw = archive_entry_pathname(e);
    std::string rawName = raw != nullptr ? raw : "";
    auto name = normaliseEntryName(rawName);
    if (!name) {
      return errorf("archive entry " + quote(rawName) + " points outside the build context");
    }
    if (name->empty()) {
      continue;
    }
    if (auto refused = refuseEntry(e, rawName, *name, placed)) {
      return std::unexpected(*refused);
    }
    auto entry = entryOf(e, rawName, *name);
    if (!entry) {
      return std::unexpected(entry.error());
    }
    if (auto refused = refusePlacement(*entry, rawName, placed)) {
      return std::unexpected(*refused);
    }
    place(placed, *entry);
    if (entry->path == "Dockerfile" && entry->type == EntryType::File &&
        entry->size <= kDockerfileLimit) {
      auto text = readEntryText(a, entry->size);
      if (!text) {
        return std::unexpected(text.error());
      }
      out.dockerfile = std::move(*text);
    } else if (entry->path == "Dockerfile") {
      out.dockerfile.reset();  // a later entry of that name that is no regular file replaces it
    }
    out.entries.push_back(std::move(*entry));
  }
  if (auto refused = refuseLinksLeading(out.entries)) {
    return std::unexpected(*refused);
  }
  return out;
}

namespace {

// Moves to `path`: the second pass meets the same entries in the same order, less the skipped
// top folder.
Status seekEntry(archive* a, const std::string& path) {
  for (;;) {
    archive_entry* e = nullptr;
    if (archive_read_next_header(a, &e) != ARCHIVE_OK) {
      return Error("unpack: archive ended early");
    }
    auto name = normaliseEntryName(archive_entry_pathname(e) ? archive_entry_pathname(e) : "");
    if (name && *name == path) {
      return std::nullopt;
    }
  }
}

// Copies the current entry's data into `fd`.
Status copyEntryData(archive* a, int fd, const std::string& path) {
  char buf[64 * 1024];
  for (;;) {
    la_ssize_t n = archive_read_data(a, buf, sizeof buf);
    if (n < 0) {
      return Error("unpack " + path + ": " +
                   std::string(archive_error_string(a) ? archive_error_string(a) : ""));
    }
    if (n == 0) {
      return std::nullopt;
    }
    for (la_ssize_t off = 0; off < n;) {
      ssize_t w = ::write(fd, buf + off, static_cast<size_t>(n - off));
      if (w < 0) {
        return Error(osErrorText("write", path, errno));
      }
      off += w;
    }
  }
}

// Creates the current entry below `rootFd`: a folder, a link or a file with its data.
Status placeEntry(archive* a, int rootFd, const TarEntry& entry) {
  if (entry.type == EntryType::Dir) {
    auto fd = openDirBelow(rootFd, entry.path, true);
    if (!fd) {
      return fd.error();
    }
    ::close(*fd);
    return std::nullopt;
  }
  if (entry.type == EntryType::Other) {
    return std::nullopt;
  }
  auto parent = openDirBelow(rootFd, parentOf(entry.path), true);
  if (!parent) {
    return parent.error();
  }
  FdCloser p{*parent};
  std::string base = baseOf(entry.path);
  // A later entry of the same name replaces an earlier one, as tar does.
  ::unlinkat(p.fd, base.c_str(), 0);
  if (entry.type == EntryType::Symlink) {
    if (::symlinkat(entry.link.c_str(), p.fd, base.c_str()) != 0) {
      return Error(osErrorText("symlink", entry.path, errno));
    }
    return std::nullopt;
  }
  if (entry.type == EntryType::Hardlink) {
    auto tparent = openDirBelow(rootFd, parentOf(entry.link), false);
    if (!tparent) {
      return tparent.error();
    }
    FdCloser tp{*tparent};
    std::string tbase = baseOf(entry.link);
    if (::linkat(tp.fd, tbase.c_str(), p.fd, base.c_str(), 0) != 0) {
      return Error(osErrorText("link", entry.path, errno));
    }
    return std::nullopt;
  }
  int fd = ::openat(p.fd, base.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    entry.executable ? 0755 : 0644);
  if (fd < 0) {
    return Error(osErrorText("create", entry.path, errno));
  }
  FdCloser f{fd};
  return copyEntryData(a, fd, entry.path);
}

}  // namespace

Status extractTar(std::string_view bytes, const std::string& dir) {
  auto checked = inspectTar(bytes);
  if (!checked) {
    return checked.error();
  }
  auto reader = openReader(bytes);
  if (!reader) {
    return reader.error();
  }
  int rootFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (rootFd < 0) {
    return Error(osErrorText("open", dir, errno));
  }
  FdCloser root{rootFd};
  archive* a = reader->get();
  for (const TarEntry& entry : checked->entries) {
    if (auto e = seekEntry(a, entry.path)) {
      return e;
    }
    if (auto e = placeEntry(a, rootFd, entry)) {
      return e;
    }
  }
  return std::nullopt;
}

}  // namespace vorlik::devplane
