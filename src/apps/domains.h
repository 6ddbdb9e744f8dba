#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/env.h"
#include "util/errors.h"
#include "util/json.h"

namespace vorlik {

// The domains answer of app `appID`, as received.
Result<std::string> listDomains(Env& env, const std::string& appID);
// The domain records of a domains answer: its "domains" member, or the answer itself when it is
// a list; none when it is neither.
Json domainRecords(std::string_view answer);
// Prints a domains answer: a table, or the document under -json.
void printDomains(Env& env, std::string_view answer);

// A host name just added to an app.
struct AddedDomain {
  std::string domain;
  std::string appID;
  // The ingress address to point an A record at; empty when none can be derived.
  std::string ingressAddress;
};
// Adds `domain` to app `appID`.
Result<AddedDomain> addDomain(Env& env, const std::string& appID, const std::string& domain);
// Prints the addition and, when the address is known, the DNS record to create.
void printAddedDomain(Env& env, const AddedDomain& added);
// Removes `domain` from app `appID`.
Status removeDomain(Env& env, const std::string& appID, const std::string& domain);

// `vorlik domain list|add|rm`: the host names the resolved app answers on.
Status runDomain(Env& env, std::span<const std::string> args);

// The DNS record line printed after adding `domain`: the fully qualified name
// padded to 24 characters, then an A record for `address`.
std::string dnsRecordLine(std::string_view domain, std::string_view address);

}  // namespace vorlik
