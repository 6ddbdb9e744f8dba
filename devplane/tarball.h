#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/errors.h"

namespace vorlik::devplane {

// Kinds of archive entries the unpacker knows.
enum class EntryType { File, Dir, Symlink, Hardlink, Other };

// One entry of an uploaded archive, its name already checked and normalised.
struct TarEntry {
  std::string path;  // relative, "/" between elements, no "./" and no trailing "/"
  EntryType type = EntryType::Other;
  std::string link;  // symlink target as written, or the hard link's normalised path
  int64_t size = 0;
  bool executable = false;
};

// What a checked archive holds.
struct TarListing {
  std::vector<TarEntry> entries;
  // Content of the top-level "Dockerfile" when it is a regular file.
  std::optional<std::string> dockerfile;
};

// Reads an uncompressed tar archive and checks every entry: names that are absolute or use
// "..", links whose target lies outside the archive's folder and entries below a symbolic
// link are refused, as is anything that is not a tar archive.
Result<TarListing> inspectTar(std::string_view bytes);

// Unpacks an archive that inspectTar accepted into the existing folder `dir`. Every
// element is opened without following links, so nothing is written outside `dir`.
Status extractTar(std::string_view bytes, const std::string& dir);

// The entry name in normal form ("./a//b/" reads "a/b"), or nullopt when it is absolute or
// climbs with "..". The archive's own top folder ("." or "./") gives "".
std::optional<std::string> normaliseEntryName(std::string_view name);

// Where a symbolic link leads when followed as the system would.
enum class LinkReach {
  Inside,   // stays inside the archive's folder at every step
  Outside,  // leaves it, or is absolute
  Loop,     // goes round a cycle or through more links than the system follows in one lookup
};

// Where the symbolic link at `path` with target `target` leads, followed through `links` (the
// tree's links: path to target).
LinkReach resolvesInside(std::string_view path, std::string_view target,
                         const std::map<std::string, std::string>& links);

}  // namespace vorlik::devplane
