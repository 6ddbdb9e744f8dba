// Configuration, project-link, accounts and answer decoding: a record or an error, and every
// record decoded is written back in a form that decodes to the same record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/account_store.h"
#include "core/client.h"
#include "core/config.h"
#include "fuzz_check.h"

using vorlik::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto g = vorlik::decodeGlobalConfig(text)) {
    auto again = vorlik::decodeGlobalConfig(vorlik::encodeGlobalConfig(*g));
    require(again && again->APIURL == g->APIURL && again->Token == g->Token &&
                again->ProjectID == g->ProjectID,
            "global config round trip");
  }
  if (auto p = vorlik::decodeProjectConfig(text)) {
    auto again = vorlik::decodeProjectConfig(vorlik::encodeProjectConfig(*p));
    require(again && again->ProjectID == p->ProjectID && again->AppID == p->AppID &&
                again->Name == p->Name,
            "project link round trip");
  }
  if (auto s = vorlik::decodeAccountStore(text)) {
    auto again = vorlik::decodeAccountStore(vorlik::encodeAccountStore(*s));
    require(again && again->Active == s->Active && again->Accounts.size() == s->Accounts.size(),
            "accounts round trip");
    (void)vorlik::accountStoreJson(*s, false);
  }
  (void)vorlik::decodeWhoami(text);
  (void)vorlik::decodeRemoteApp(text);
  return 0;
}
