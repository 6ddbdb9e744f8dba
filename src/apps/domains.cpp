/*
 * Manages the host names an app answers on through the app's "/domains" collection. Listing
 * returns the answer as received, for printing as a table or JSON. Adding posts the name and then
 * derives the ingress address used for the DNS hint; removing deletes one item by name. runDomain
 * resolves the app and checks its collection path before it dispatches on the subcommand.
 */
#include "apps/domains.h"

#include <ostream>
#include <string_view>

#include "apps/app_commands.h"
#include "core/client.h"
#include "core/printing.h"
#include "core/terminal.h"
#include "util/json.h"
#include "util/text.h"
#include "util/url.h"

namespace vorlik {
namespace {

// The table columns printDomains shows, in this order.
constexpr std::string_view kDomainColumns[] = {"domain", "app_id", "created_at"};

}  // namespace

std::string dnsRecordLine(std::string_view domain, std::string_view address) {
  // The name gets a trailing dot before padding, so "shop.io" prints as "shop.io." padded to 24
  // characters, then " A     " and the address.
  return "  " + padRight(std::string(domain) + ".", 24) + " A     " + std::string(address) + "\n";
}

Result<std::string> listDomains(Env& env, const std::string& appID) {
  auto collection = appPath(appID, "/domains");
  if (!collection) {
    return std::unexpected(collection.error());
  }
  auto r = call(env, "GET", *collection);
  if (r.error) {
    return std::unexpected(*r.error);
  }
  return std::move(r.body);
}

// A document that does not parse, or that is neither an object with "domains" nor an array, gives
// an empty array; the "domains" member is returned whatever its type.
Json domainRecords(std::string_view answer) {
  auto doc = parseJson(answer);
  if (doc && doc->is_object() && doc->contains("domains")) {
    return (*doc)["domains"];
  }
  return doc && doc->is_array() ? *doc : Json::array();
}

void printDomains(Env& env, std::string_view answer) {
  printResult(env, answer, "domains", kDomainColumns);
}

Result<AddedDomain> addDomain(Env& env, const std::string& appID, const std::string& domain) {
  auto collection = appPath(appID, "/domains");
  if (!collection) {
    return std::unexpected(collection.error());
  }
  Json body = {{"domain", domain}};
  if (auto r = call(env, "POST", *collection, &body); r.error) {
    return std::unexpected(*r.error);
  }
  // The address lookup cannot fail the addition: ingressTarget gives empty on any failure, and the
  // DNS hint is then left out.
  return AddedDomain{.domain = domain, .appID = appID, .ingressAddress = ingressTarget(env, appID)};
}

void printAddedDomain(Env& env, const AddedDomain& added) {
  env.term.out << "Added " << shownOut(env, added.domain) << " to " << paintValue(env, added.appID)
               << "\n";
  if (!added.ingressAddress.empty()) {
    env.term.out << "\nPoint DNS at the ingress, then TLS is issued automatically:\n"
                 << shownOut(env, dnsRecordLine(added.domain, added.ingressAddress), true);
  }
}

Status removeDomain(Env& env, const std::string& appID, const std::string& domain) {
  auto collection = appPath(appID, "/domains");
  if (!collection) {
    return collection.error();
  }
  // The domain goes through pathSegment, and a failure there ends the removal before any request
  // is sent.
  auto item = pathSegment(domain);
  if (!item) {
    return item.error();
  }
  return call(env, "DELETE", *collection + "/" + *item).error;
}

Status runDomain(Env& env, std::span<const std::string> args) {
  // No subcommand prints the usage and succeeds, unlike an unknown subcommand.
  if (args.empty()) {
    env.term.out << "Usage:\n"
                    "  vorlik domain list [-app NAME]\n"
                    "  vorlik domain add DOMAIN [-app NAME]\n"
                    "  vorlik domain rm DOMAIN [-app NAME]\n";
    return std::nullopt;
  }
  auto app = resolveApp(env);
  if (!app) {
    return app.error();
  }
  // The app is resolved and its path checked before dispatch, so a bad app fails even an unknown
  // subcommand.
  if (auto collection = appPath(*app, "/domains"); !collection) {
    return collection.error();
  }
  const std::string& sub = args[0];
  if (sub == "list" || sub == "ls") {
    auto answer = listDomains(env, *app);
    if (!answer) {
      return answer.error();
    }
    printDomains(env, *answer);
    return std::nullopt;
  }
  if (sub == "add") {
    // Only args[1] is used; any further words are ignored.
    if (args.size() < 2) {
      return Error("usage: vorlik domain add DOMAIN");
    }
    auto added = addDomain(env, *app, args[1]);
    if (!added) {
      return added.error();
    }
    printAddedDomain(env, *added);
    return std::nullopt;
  }
  // "rm", "delete" and "remove" all do the same thing.
  if (sub == "rm" || sub == "delete" || sub == "remove") {
    if (args.size() < 2) {
      return Error("usage: vorlik domain rm DOMAIN");
    }
    if (auto err = removeDomain(env, *app, args[1])) {
      return err;
    }
    env.term.out << "Removed " << shownOut(env, args[1]) << "\n";
    return std::nullopt;
  }
  return Error("unknown domain command: " + sub);
}

}  // namespace vorlik
