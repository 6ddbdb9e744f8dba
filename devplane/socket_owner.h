#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vorlik::devplane {

// True when a TCP socket listens on `port` at a loopback or wildcard address in the kernel's
// socket tables `tables` (the text of /proc/net/tcp and /proc/net/tcp6), and every such socket
// belongs to user `uid`: only then does a connection to that port on loopback reach a program
// of that user.
bool loopbackListenerOwnedBy(uint16_t port, uid_t uid, const std::vector<std::string>& tables);

// loopbackListenerOwnedBy with this machine's tables and this process's user.
bool loopbackListenerIsOurs(uint16_t port);

// The port a loopback callback address names (80 when it names none); 0 when it has none.
uint16_t callbackPort(std::string_view url);

}  // namespace vorlik::devplane
