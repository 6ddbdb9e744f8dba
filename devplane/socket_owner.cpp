/*
 * Decides whether a TCP listener on a loopback port belongs to this process's user by reading the
 * kernel's socket tables. callbackPort pulls the port from a callback URL, and
 * loopbackListenerIsOurs reads /proc/net/tcp and /proc/net/tcp6 and passes their text to
 * loopbackListenerOwnedBy. That parser keeps rows in the listen state on the port whose local
 * address addressBytes decodes and reachableOnLoopback accepts, and it needs every such row to
 * carry the given uid. A single foreign listener makes the answer false, and so does finding no
 * listener at all.
 */
#include "devplane/socket_owner.h"

#include <unistd.h>

#include <array>
#include <charconv>
#include <cstring>
#include <sstream>

#include "util/fs.h"

namespace vorlik::devplane {
namespace {

// The state column must equal this text for a row to count as a listener.
constexpr std::string_view kListen = "0A";

// The address bytes of a table's "ADDR:PORT" field, in network order: the kernel prints each
// 32-bit word of the address as the host reads it.
bool addressBytes(std::string_view hex, std::vector<unsigned char>& out) {
  if (hex.size() != 8 && hex.size() != 32) {
    return false;
  }
  out.clear();
  // Each 8-hex-digit word is parsed as a number and its bytes copied in host order; on a
  // little-endian host "0100007F" becomes bytes 7F 00 00 01, that is 127.0.0.1.
  for (size_t i = 0; i < hex.size(); i += 8) {
    uint32_t word = 0;
    auto [end, ec] = std::from_chars(hex.data() + i, hex.data() + i + 8, word, 16);
    if (ec != std::errc() || end != hex.data() + i + 8) {
      return false;
    }
    std::array<unsigned char, 4> bytes{};
    std::memcpy(bytes.data(), &word, 4);
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  return true;
}

// Loopback (127/8, ::1, ::ffff:127/104) or the wildcard address (0.0.0.0, ::).
bool reachableOnLoopback(const std::vector<unsigned char>& a) {
  if (a.size() == 4) {
    return a[0] == 127 || (a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0);
  }
  // For 16 bytes the first ten must be zero; the next two then pick the IPv4-mapped form (ffff) or
  // plain :: and ::1.
  bool zeros = true;
  for (size_t i = 0; i < 10; ++i) {
    zeros = zeros && a[i] == 0;
  }
  if (!zeros) {
    return false;
  }
  if (a[10] == 0xff && a[11] == 0xff) {
    return a[12] == 127 || (a[12] == 0 && a[13] == 0 && a[14] == 0 && a[15] == 0);
  }
  bool rest = a[10] == 0 && a[11] == 0 && a[12] == 0 && a[13] == 0 && a[14] == 0;
  return rest && (a[15] == 0 || a[15] == 1);
}

}  // namespace

bool loopbackListenerOwnedBy(uint16_t port, uid_t uid, const std::vector<std::string>& tables) {
  bool found = false;
  for (const std::string& table : tables) {
    std::istringstream lines(table);
    std::string line;
    // The first line of each table holds column names and is skipped.
    std::getline(lines, line);  // the column names
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, owner;
      // Fields in table order: slot, local address, remote address, state, queues, timer,
      // retransmits, uid; a short row or one not in the listen state is skipped.
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >>
            owner) ||
          state != kListen) {
        continue;
      }
      size_t colon = local.find(':');
      uint32_t localPort = 0;
      std::vector<unsigned char> addr;
      if (colon == std::string::npos ||
          std::from_chars(local.data() + colon + 1, local.data() + local.size(), localPort, 16)
                  .ec != std::errc() ||
          localPort != port || !addressBytes(std::string_view(local).substr(0, colon), addr) ||
          !reachableOnLoopback(addr)) {
        continue;
      }
      uint64_t ownerUid = 0;
      auto [end, ec] = std::from_chars(owner.data(), owner.data() + owner.size(), ownerUid);
      // One matching listener of another user, or an unreadable uid, makes the whole answer false
      // at once.
      if (ec != std::errc() || end != owner.data() + owner.size() || ownerUid != uid) {
        return false;
      }
      found = true;
    }
  }
  return found;
}

bool loopbackListenerIsOurs(uint16_t port) {
  std::vector<std::string> tables;
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    // A table that cannot be read is left out; with neither readable the list is empty and the
    // answer is false.
    if (auto text = readFile(path)) {
      tables.push_back(*text);
    }
  }
  return loopbackListenerOwnedBy(port, ::getuid(), tables);
}

uint16_t callbackPort(std::string_view url) {
  if (!url.starts_with("http://")) {
    return 0;
  }
  url.remove_prefix(7);
  std::string_view authority = url.substr(0, url.find_first_of("/?#"));
  size_t close = authority.rfind(']');
  size_t colon = authority.rfind(':');
  // No colon, or only colons inside brackets such as "[::1]", means no port: 80.
  if (colon == std::string_view::npos || (close != std::string_view::npos && colon < close)) {
    return 80;
  }
  uint32_t port = 0;
  std::string_view digits = authority.substr(colon + 1);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  // Trailing non-digits, 0 or a value above 65535 give 0.
  if (ec != std::errc() || end != digits.data() + digits.size() || port == 0 || port > 65535) {
    return 0;
  }
  return static_cast<uint16_t>(port);
}

}  // namespace vorlik::devplane
