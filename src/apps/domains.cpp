#include "apps/domains.h"

#include <ostream>
#include <string_view>

#include "apps/app_commands.h"
#include "core/client.h"
#include "core/terminal.h"
#include "util/json.h"
#include "util/text.h"
#include "util/url.h"

namespace vorlik {
namespace {

constexpr std::string_view kDomainColumns[] = {"domain", "app_id", "created_at"};

}  // namespace

std::string dnsRecordLine(std::string_view domain, std::string_view address) {
  return "  " + padRight(std::string(domain) + ".", 24) + " A     " + std::string(address) + "\n";
}

Status runDomain(Env& env, std::span<const std::string> args) {
  if (args.empty()) {
    env.term.out << "Usage:\n"
                    "  vorlik domain list [-app NAME]\n"
                    "  vorlik domain add DOMAIN [-app NAME]\n"
                    "  vorlik domain rm DOMAIN [-app NAME]\n";
    return std::nullopt;
  }
  auto app = resolveApp(env, "");
  if (!app) {
    return app.error();
  }
  auto collection = appPath(*app, "/domains");
  if (!collection) {
    return collection.error();
  }
  const std::string& sub = args[0];
  if (sub == "list" || sub == "ls") {
    return call(env, "GET", *collection, nullptr, "domains", false, kDomainColumns).error;
  }
  if (sub == "add") {
    if (args.size() < 2) {
      return Error("usage: vorlik domain add DOMAIN");
    }
    const std::string& domain = args[1];
    Json body = {{"domain", domain}};
    if (auto r = call(env, "POST", *collection, &body, "", true, {}); r.error) {
      return r.error;
    }
    env.term.out << "Added " << shownOut(env, domain) << " to " << paintValue(env, *app) << "\n";
    std::string address = ingressTarget(env, *app);
    if (!address.empty()) {
      env.term.out << "\nPoint DNS at the ingress, then TLS is issued automatically:\n"
                   << shownOut(env, dnsRecordLine(domain, address), true);
    }
    return std::nullopt;
  }
  if (sub == "rm" || sub == "delete" || sub == "remove") {
    if (args.size() < 2) {
      return Error("usage: vorlik domain rm DOMAIN");
    }
    const std::string& domain = args[1];
    auto item = pathSegment(domain);
    if (!item) {
      return item.error();
    }
    if (auto r = call(env, "DELETE", *collection + "/" + *item, nullptr, "", true, {}); r.error) {
      return r.error;
    }
    env.term.out << "Removed " << shownOut(env, domain) << "\n";
    return std::nullopt;
  }
  return Error("unknown domain command: " + sub);
}

}  // namespace vorlik
