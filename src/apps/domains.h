#pragma once

#include <span>
#include <string>

#include "core/env.h"
#include "util/errors.h"

namespace vorlik {

// `vorlik domain list|add|rm`: the host names the resolved app answers on.
Status runDomain(Env& env, std::span<const std::string> args);

// The DNS record line printed after adding `domain`: the fully qualified name
// padded to 24 characters, then an A record for `address`.
std::string dnsRecordLine(std::string_view domain, std::string_view address);

}  // namespace vorlik
