#include "deploy/archive.h"

#include <fcntl.h>
#include <grp.h>
#include <locale.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "deploy/ignore.h"
#include "deploy/libarchive_loader.h"
#include "util/fs.h"
#include "util/memory.h"
#include "util/text.h"
#include "util/unique_fd.h"
#include "util/walk.h"

namespace vorlik {

// ---- tarball memory -------------------------------------------------------

Tarball::Tarball(Tarball&& other) noexcept
    : base_(other.base_), size_(other.size_), mapped_(other.mapped_) {
  other.base_ = nullptr;
  other.size_ = other.mapped_ = 0;
}

Tarball& Tarball::operator=(Tarball&& other) noexcept {
  if (this != &other) {
    this->~Tarball();
    base_ = other.base_;
    size_ = other.size_;
    mapped_ = other.mapped_;
    other.base_ = nullptr;
    other.size_ = other.mapped_ = 0;
  }
  return *this;
}

Tarball::~Tarball() {
  if (base_ != nullptr) {
    ::munmap(base_, mapped_);
  }
}

// Fills a tarball's anonymous mapping. The mapping is sized up front from the
// walk, so the archive is written once, in place, and never copied to grow;
// an estimate that falls short is still handled by remapping.
class TarballWriter {
 public:
  explicit TarballWriter(Tarball& t) : t_(t) {}
  TarballWriter(const TarballWriter&) = delete;
  TarballWriter& operator=(const TarballWriter&) = delete;

  static size_t pageRound(size_t n) {
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    return (n + page - 1) / page * page;
  }

  // Makes room for `extra` more bytes; false when memory runs out.
  bool reserve(size_t extra) {
    size_t need = t_.size_ + extra;
    if (need <= t_.mapped_) {
      return true;
    }
    size_t want = pageRound(std::max(need, t_.mapped_ + t_.mapped_ / 4));
    void* p;
    if (t_.base_ == nullptr) {
      p = ::mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    } else {
#ifdef __linux__
      p = ::mremap(t_.base_, t_.mapped_, want, MREMAP_MAYMOVE);
#else
      p = ::mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p != MAP_FAILED) {
        std::memcpy(p, t_.base_, t_.size_);
        ::munmap(t_.base_, t_.mapped_);
      }
#endif
    }
    if (p == MAP_FAILED) {
      return false;
    }
    adviseLargePages(p, want);
    t_.base_ = static_cast<char*>(p);
    t_.mapped_ = want;
    return true;
  }

  char* begin() {
    return t_.base_;
  }
  char* end() {
    return t_.base_ + t_.size_;
  }
  // Forgets the last `n` bytes.
  void unwrite(size_t n) {
    t_.size_ -= n;
  }
  size_t size() const {
    return t_.size_;
  }
  size_t room() const {
    return t_.mapped_ - t_.size_;
  }

  // Accepts `n` bytes at `buf`. Bytes already read into place at end() are
  // only counted, not copied.
  bool accept(const void* buf, size_t n) {
    if (buf == end() && n <= room()) {
      t_.size_ += n;
      return true;
    }
    if (!reserve(n)) {
      return false;
    }
    std::memcpy(end(), buf, n);
    t_.size_ += n;
    return true;
  }

  // Returns the unused tail of the mapping to the system.
  void trim() {
    size_t keep = pageRound(std::max<size_t>(t_.size_, 1));
    if (t_.base_ != nullptr && keep < t_.mapped_) {
      ::munmap(t_.base_ + keep, t_.mapped_ - keep);
      t_.mapped_ = keep;
    }
  }

 private:
  Tarball& t_;
};

namespace {

// One entry to archive, as the walk found it.
struct PackEntry {
  std::string path;  // relative to root
  std::string link;  // symbolic link target
  int parent = -1;   // index of the directory entry holding it; -1 for root
  mode_t mode = 0;   // type and permission bits
  uid_t uid = 0;
  gid_t gid = 0;
  uint64_t size = 0;  // regular files only
  time_t mtime = 0;   // whole seconds
};

// Owner and group names, looked up once per id.
class NameCache {
 public:
  const std::string& user(uid_t id) {
    auto [it, fresh] = users_.try_emplace(id);
    if (fresh) {
      std::vector<char> buf(1024);
      struct passwd pw;
      struct passwd* found = nullptr;
      int rc;
      while ((rc = ::getpwuid_r(id, &pw, buf.data(), buf.size(), &found)) == ERANGE) {
        buf.resize(buf.size() * 2);
      }
      if (rc == 0 && found != nullptr) {
        it->second = found->pw_name;
      }
    }
    return it->second;
  }
  const std::string& group(gid_t id) {
    auto [it, fresh] = groups_.try_emplace(id);
    if (fresh) {
      std::vector<char> buf(1024);
      struct group gr;
      struct group* found = nullptr;
      int rc;
      while ((rc = ::getgrgid_r(id, &gr, buf.data(), buf.size(), &found)) == ERANGE) {
        buf.resize(buf.size() * 2);
      }
      if (rc == 0 && found != nullptr) {
        it->second = found->gr_name;
      }
    }
    return it->second;
  }

 private:
  std::unordered_map<uid_t, std::string> users_;
  std::unordered_map<gid_t, std::string> groups_;
};

size_t blockRound(uint64_t n) {
  return static_cast<size_t>((n + 511) / 512 * 512);
}

bool ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      return false;
    }
  }
  return true;
}

// An upper bound of the header bytes of one entry: the ustar block, and an
// extended header when some value does not fit the ustar form.
size_t headerBound(const PackEntry& e, const std::string& uname, const std::string& gname) {
  bool extended = e.path.size() >= 100 || e.link.size() >= 100 || uname.size() >= 32 ||
                  gname.size() >= 32 || !ascii(e.path) || !ascii(e.link) || !ascii(uname) ||
                  !ascii(gname) || e.uid > 07777777 || e.gid > 07777777 ||
                  e.size > 077777777777ULL || e.mtime < 0 || e.mtime >= 0x7fffffff;
  size_t n = 512;
  if (extended) {
    n += 512 + blockRound(2 * (e.path.size() + e.link.size()) + uname.size() + gname.size() + 512);
  }
  return n;
}

// The target of the link `e` as written; the link is never followed.
Status readLinkTarget(const WalkEntry& e, const std::string& root, std::string& link) {
  size_t cap = static_cast<size_t>(e.st->st_size) + 1;
  const std::string name(e.name);
  for (;;) {
    link.resize(cap < 256 ? 256 : cap);
    ssize_t n = ::readlinkat(e.dirFd, name.c_str(), link.data(), link.size());
    if (n < 0) {
      return Error(osErrorText("readlink", root + "/" + std::string(e.path), errno));
    }
    if (static_cast<size_t>(n) < link.size()) {
      link.resize(static_cast<size_t>(n));
      return std::nullopt;
    }
    cap = link.size() * 2;
  }
}

// Collects what to archive; the first failure of the walk is the answer.
Result<std::vector<PackEntry>> collect(const std::string& root) {
  const IgnorePredicate excluded = loadDockerignore(root);
  std::vector<PackEntry> entries;
  // Index of the directory entry at each depth of the current branch.
  std::vector<int> branch;
  std::optional<Error> failure;
  walkTree(root, [&](const WalkEntry& e) {
    if (e.err != 0) {
      failure = Error(walkErrorText(root, e));
      return WalkAction::Stop;
    }
    if (e.path.empty()) {
      return WalkAction::Continue;
    }
    const bool always = e.path == "Dockerfile" || e.path == ".dockerignore";
    if (!always && excluded(e.path)) {
      return WalkAction::SkipDir;
    }
    const mode_t type = e.st->st_mode & S_IFMT;
    if (type != S_IFDIR && type != S_IFREG && type != S_IFLNK) {
      return WalkAction::Continue;
    }
    size_t depth = 0;
    for (char c : e.path) {
      depth += c == '/' ? 1 : 0;
    }
    PackEntry p;
    p.path = e.path;
    p.parent = depth == 0 ? -1 : branch[depth - 1];
    p.mode = e.st->st_mode & (S_IFMT | 07777);
    p.uid = e.st->st_uid;
    p.gid = e.st->st_gid;
    p.mtime = e.st->st_mtim.tv_sec;
    if (type == S_IFREG) {
      p.size = static_cast<uint64_t>(e.st->st_size);
    } else if (type == S_IFLNK) {
      if (auto err = readLinkTarget(e, root, p.link)) {
        failure = std::move(err);
        return WalkAction::Stop;
      }
    } else {
      if (branch.size() <= depth) {
        branch.resize(depth + 1);
      }
      branch[depth] = static_cast<int>(entries.size());
    }
    entries.push_back(std::move(p));
    return WalkAction::Continue;
  });
  if (failure) {
    return std::unexpected(*failure);
  }
  return entries;
}

// Opens the directories of the entries being written, each once, relative to
// its parent, following the walk order.
std::string lastElement(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

class DirOpener {
 public:
  DirOpener(const std::vector<PackEntry>& entries, int rootFd)
      : entries_(entries), rootFd_(rootFd) {}

  // The descriptor of directory entry `dir` (-1: root), or -1 with errno set.
  int fdOf(int dir) {
    if (dir < 0) {
      return rootFd_;
    }
    // Entries come in walk order: directories on the stack that are not
    // ancestors of `dir` are finished with.
    while (!open_.empty() && !isAncestorOrSelf(open_.back().first, dir)) {
      open_.pop_back();
    }
    if (!open_.empty() && open_.back().first == dir) {
      return open_.back().second.get();
    }
    int parentFd = fdOf(entries_[dir].parent);
    if (parentFd < 0) {
      return -1;
    }
    UniqueFd fd(::openat(parentFd, lastElement(entries_[dir].path).c_str(),
                         O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
      return -1;
    }
    open_.emplace_back(dir, std::move(fd));
    return open_.back().second.get();
  }

 private:
  bool isAncestorOrSelf(int a, int dir) const {
    for (int d = dir; d >= 0; d = entries_[d].parent) {
      if (d == a) {
        return true;
      }
    }
    return false;
  }

  const std::vector<PackEntry>& entries_;
  int rootFd_;
  std::vector<std::pair<int, UniqueFd>> open_;
};

// Switches the calling thread to a UTF-8 character type for its lifetime.
class Utf8Locale {
 public:
  Utf8Locale() {
    loc_ = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (loc_ == static_cast<locale_t>(0)) {
      loc_ = ::newlocale(LC_CTYPE_MASK, "en_US.UTF-8", static_cast<locale_t>(0));
    }
    if (loc_ != static_cast<locale_t>(0)) {
      saved_ = ::uselocale(loc_);
    }
  }
  ~Utf8Locale() {
    if (loc_ != static_cast<locale_t>(0)) {
      ::uselocale(saved_);
      ::freelocale(loc_);
    }
  }
  Utf8Locale(const Utf8Locale&) = delete;
  Utf8Locale& operator=(const Utf8Locale&) = delete;

 private:
  locale_t loc_ = static_cast<locale_t>(0);
  locale_t saved_ = static_cast<locale_t>(0);
};

la_ssize_t sinkWrite(struct archive*, void* ctx, const void* buf, size_t n) {
  if (!static_cast<TarballWriter*>(ctx)->accept(buf, n)) {
    errno = ENOMEM;
    return -1;
  }
  return static_cast<la_ssize_t>(n);
}

// Sets the checksum of a 512-byte header block, in libarchive's own form.
void setChecksum(char* h) {
  std::memset(h + 148, ' ', 8);
  unsigned sum = 0;
  for (int i = 0; i < 512; ++i) {
    sum += static_cast<unsigned char>(h[i]);
  }
  std::snprintf(h + 148, 7, "%06o", sum & 0777777);
  h[154] = '\0';
  h[155] = ' ';
}

// Drops one trailing "/" from a NUL-padded header field; true when it did.
bool dropFieldSlash(char* field, size_t width) {
  size_t n = ::strnlen(field, width);
  if (n > 0 && field[n - 1] == '/') {
    field[n - 1] = '\0';
    return true;
  }
  return false;
}

// Directory names are stored without a trailing "/". libarchive always adds
// one, so the headers it wrote for a directory ([extended header, its
// records,] ustar block) are mended in place: `region` holds exactly them.
// Returns the bytes the region shrank by (0 or 512).
size_t dropDirSlash(char* region, size_t len) {
  char* ustar = region + len - 512;
  if (dropFieldSlash(ustar, 100) || dropFieldSlash(ustar + 345, 155)) {
    setChecksum(ustar);
  }
  if (len == 512 || region[156] != 'x') {
    return 0;
  }
  // The extended header's "path" record: "LEN path=VALUE\n".
  size_t recordsLen = std::strtoull(std::string(region + 124, 12).c_str(), nullptr, 8);
  char* records = region + 512;
  std::string rebuilt;
  bool changed = false;
  size_t at = 0;
  while (at < recordsLen) {
    size_t recLen = std::strtoull(
        std::string(records + at, std::min<size_t>(20, recordsLen - at)).c_str(), nullptr, 10);
    if (recLen == 0 || at + recLen > recordsLen) {
      return 0;  // not a form we wrote; leave it as it is
    }
    std::string_view rec(records + at, recLen);
    size_t space = rec.find(' ');
    std::string_view kv = rec.substr(space + 1);
    if (kv.starts_with("path=") && kv.size() >= 7 && kv[kv.size() - 2] == '/') {
      std::string body = std::string(kv.substr(0, kv.size() - 2)) + "\n";
      size_t total = body.size() + 2;
      while (std::to_string(total).size() + 1 + body.size() != total) {
        total = std::to_string(total).size() + 1 + body.size();
      }
      rebuilt += std::to_string(total) + " " + body;
      changed = true;
    } else {
      rebuilt += rec;
    }
    at += recLen;
  }
  if (!changed) {
    return 0;
  }
  const size_t oldPadded = blockRound(recordsLen);
  const size_t newPadded = blockRound(rebuilt.size());
  // Header records, not a C string: no terminator belongs here.
  // NOLINTNEXTLINE(bugprone-not-null-terminated-result)
  std::memcpy(records, rebuilt.data(), rebuilt.size());
  std::memset(records + rebuilt.size(), 0, oldPadded - rebuilt.size());
  std::snprintf(region + 124, 12, "%011zo", rebuilt.size());
  region[135] = ' ';
  setChecksum(region);
  if (newPadded < oldPadded) {
    std::memmove(records + newPadded, records + oldPadded, 512);
    return oldPadded - newPadded;
  }
  return 0;
}

}  // namespace

namespace {

// An upper bound of the archive's size, so its memory is mapped once.
size_t archiveBound(const std::vector<PackEntry>& entries, NameCache& names) {
  size_t bound = 1024 + 65536;  // end-of-archive blocks and a margin
  for (const PackEntry& e : entries) {
    bound += headerBound(e, names.user(e.uid), names.group(e.gid)) + blockRound(e.size);
  }
  return bound;
}

// One archive being written into `out`; the libarchive handles are freed on every way out.
class ArchiveSession {
 public:
  ArchiveSession(const LibarchiveApi& la, TarballWriter& out)
      : la_(la), out_(out), a_(la.write_new()), entry_(la.entry_new()) {}
  ~ArchiveSession() {
    la_.entry_free(entry_);
    la_.write_free(a_);
  }
  ArchiveSession(const ArchiveSession&) = delete;
  ArchiveSession& operator=(const ArchiveSession&) = delete;

  Status open() {
    la_.write_set_format_pax_restricted(a_);
    // No blocking: each write reaches the sink as it is made, so file contents
    // read into place are not copied again, and nothing pads the end.
    la_.write_set_bytes_per_block(a_, 0);
    la_.write_set_bytes_in_last_block(a_, 1);
    if (la_.write_open2(a_, &out_, nullptr, sinkWrite, nullptr, nullptr) != ARCHIVE_OK) {
      return archiveError("open archive");
    }
    return std::nullopt;
  }

  // The header of `e`: its name, type, owner, times and size.
  Status header(const PackEntry& e, NameCache& names) {
    const mode_t type = e.mode & S_IFMT;
    la_.entry_clear(entry_);
    la_.entry_copy_pathname(entry_, e.path.c_str());
    la_.entry_set_filetype(entry_, type);
    la_.entry_set_perm(entry_, e.mode & 07777);
    la_.entry_set_uid(entry_, e.uid);
    la_.entry_set_gid(entry_, e.gid);
    la_.entry_copy_uname(entry_, names.user(e.uid).c_str());
    la_.entry_copy_gname(entry_, names.group(e.gid).c_str());
    la_.entry_set_mtime(entry_, e.mtime, 0);
    la_.entry_set_size(entry_, static_cast<la_int64_t>(e.size));
    if (type == S_IFLNK) {
      la_.entry_copy_symlink(entry_, e.link.c_str());
    }
    // The previous entry's padding is written by then, so the headers start here.
    const size_t headerAt = out_.size();
    if (la_.write_header(a_, entry_) < ARCHIVE_WARN) {
      return archiveError("archive " + e.path);
    }
    if (type == S_IFDIR) {
      out_.unwrite(dropDirSlash(out_.begin() + headerAt, out_.size() - headerAt));
    }
    return std::nullopt;
  }

  // The content of the regular file `e`, read from `fd` (`full` names it in errors).
  Status content(const PackEntry& e, int fd, const std::string& full) {
    // Room for the content and its padding, so the content can be read
    // straight into place.
    if (!out_.reserve(blockRound(e.size) + 512)) {
      return Error("cannot hold the archive in memory");
    }
    uint64_t left = e.size;
    while (left > 0) {
      char* dst = out_.end();
      ssize_t n = ::read(fd, dst, static_cast<size_t>(left));
      if (n < 0) {
        if (errno == EINTR) {
          continue;
        }
        return Error(osErrorText("read", full, errno));
      }
      if (n == 0) {
        return Error("read " + full + ": file shrank while being archived");
      }
      if (la_.write_data(a_, dst, static_cast<size_t>(n)) != n) {
        return archiveError("archive " + e.path);
      }
      left -= static_cast<uint64_t>(n);
    }
    return std::nullopt;
  }

  Status finishEntry(const PackEntry& e) {
    if (la_.write_finish_entry(a_) < ARCHIVE_WARN) {
      return archiveError("archive " + e.path);
    }
    return std::nullopt;
  }

  Status close() {
    if (la_.write_close(a_) != ARCHIVE_OK) {
      return archiveError("close archive");
    }
    return std::nullopt;
  }

 private:
  Error archiveError(const std::string& what) const {
    const char* why = la_.error_string(a_);
    return Error(what + ": " + (why != nullptr ? why : "archive error"));
  }

  const LibarchiveApi& la_;
  TarballWriter& out_;
  struct archive* a_;
  struct archive_entry* entry_;
};

// Opens the regular file `e` below `root` and archives its content.
Status archiveFile(ArchiveSession& session, const PackEntry& e, DirOpener& dirs,
                   const std::string& root) {
  const std::string full = root + "/" + e.path;
  int dirFd = dirs.fdOf(e.parent);
  if (dirFd < 0) {
    return Error(osErrorText("open", full, errno));
  }
  UniqueFd fd(::openat(dirFd, lastElement(e.path).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    return Error(osErrorText("open", full, errno));
  }
  return session.content(e, fd.get(), full);
}

Status writeArchive(const LibarchiveApi& la, TarballWriter& out,
                    const std::vector<PackEntry>& entries, NameCache& names, DirOpener& dirs,
                    const std::string& root) {
  ArchiveSession session(la, out);
  if (auto err = session.open()) {
    return err;
  }
  for (const PackEntry& e : entries) {
    if (auto err = session.header(e, names)) {
      return err;
    }
    if ((e.mode & S_IFMT) == S_IFREG) {
      if (auto err = archiveFile(session, e, dirs, root)) {
        return err;
      }
    }
    if (auto err = session.finishEntry(e)) {
      return err;
    }
  }
  return session.close();
}

}  // namespace

Result<Tarball> createTarball(const std::string& root) {
  auto api = libarchive();
  if (!api) {
    return std::unexpected(api.error());
  }
  auto entries = collect(root);
  if (!entries) {
    return std::unexpected(entries.error());
  }
  NameCache names;
  const size_t bound = archiveBound(*entries, names);
  Tarball result;
  TarballWriter out(result);
  if (!out.reserve(bound)) {
    return errorf("cannot hold a " + humanSize(bound) + " archive in memory");
  }
  UniqueFd rootFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!rootFd) {
    return errorf(osErrorText("open", root, errno));
  }
  DirOpener dirs(*entries, rootFd.get());
  // Names are bytes in the locale's encoding to libarchive, which converts
  // them to UTF-8 for extended headers. File names here are UTF-8 (or raw
  // bytes, which it then stores as they are), so the conversion runs under a
  // UTF-8 locale for this thread only, whatever the process locale is.
  Utf8Locale locale;
  if (auto err = writeArchive(**api, out, *entries, names, dirs, root)) {
    return std::unexpected(*err);
  }
  out.trim();
  return result;
}

}  // namespace vorlik
