/*
 * Lists an app's deployments and rolls the app back to an earlier one's image. Both commands go
 * through fetchResolvedReleases, which resolves the app and fetches its deployments with
 * fetchReleases and decodeReleases, keeping the raw answer for -json. A rollback picks its target
 * with rollbackTarget, prints the change, asks for confirmation, patches the app's image_url and
 * hands off to redeployApp; the first release in the list is treated as the current one.
 * runRollback sends the outcome to an events run when there is one: a run end once the rollout
 * began, otherwise only the error.
 */
#include "apps/releases.h"

#include <optional>
#include <ostream>

#include "apps/app_commands.h"
#include "core/client.h"
#include "core/command_flags.h"
#include "core/list_table.h"
#include "core/outcome.h"
#include "core/run_events.h"
#include "core/terminal.h"
#include "util/flags.h"
#include "util/json.h"
#include "util/text.h"

namespace vorlik {
namespace {

// A member that is text, or "" when it is missing or anything else.
std::string textOf(const Json& obj, const char* key) {
  auto at = obj.find(key);
  // A number, object or null under the key also yields "", so a release with a numeric id shows an
  // empty ID.
  return at != obj.end() && at->is_string() ? at->get<std::string>() : "";
}

// The releases of the resolved app; its id goes to `appID`, the answer as received to `body`.
Result<std::vector<Release>> fetchResolvedReleases(Env& env, std::string& appID,
                                                   std::string& body) {
  auto app = resolveApp(env);
  if (!app) {
    return std::unexpected(app.error());
  }
  appID = *app;
  // appID is set before the fetch, so it holds the resolved id even when fetchReleases or decoding
  // fails.
  return fetchReleases(env, appID, &body);
}

// Builds a four-column table in row order, four cells per release, and marks index 0 as the
// current one.
void printReleases(Env& env, const std::vector<Release>& releases) {
  if (releases.empty()) {
    env.term.out << "(no deployments yet)\n";
    return;
  }
  std::vector<std::string> created;
  created.reserve(releases.size());
  for (size_t i = 0; i < releases.size(); ++i) {
    // Example: releases created at T1 and T2 give CREATED cells "T1  (current)" and "T2"; the
    // marker goes on index 0 because the list is newest first.
    created.push_back(releases[i].created + (i == 0 ? "  (current)" : ""));
  }
  TableCells table;
  table.columns = {"ID", "STATUS", "IMAGE", "CREATED"};
  for (size_t i = 0; i < releases.size(); ++i) {
    const Release& r = releases[i];
    // Cells fill row by row, so each release must add exactly as many cells as there are columns.
    table.cells.insert(table.cells.end(), {r.id, r.status, r.image, created[i]});
  }
  env.term.out << layOutTable(env, table);
}

// Asks before a rollback; -y proceeds, and with nobody to answer it refuses.
Status confirmRollback(Env& env) {
  // -y skips the prompt entirely, even with no terminal and even under -json.
  if (env.options.assumeYes) {
    return std::nullopt;
  }
  // With no terminal on stdin, or with JSON output, nobody can answer, so it refuses instead of
  // blocking or mixing a prompt into machine output.
  if (!env.term.stdinIsTerminal || env.options.jsonOutput) {
    return Error("rollback needs confirmation: pass -y to roll back; nothing was changed");
  }
  if (!confirmDestroy(env, "Roll back?")) {
    return Error("rollback not confirmed; nothing was changed");
  }
  return std::nullopt;
}

// Points the app at the release's image and rolls it out, watched unless -detach.
// `rolledOut` tells whether it got as far as the rollout, whose end `end` then holds.
Status rollBack(Env& env, const OutcomeFlags& o, std::string_view id, bool force, RunEnd& end,
                bool& rolledOut) {
  std::string appID;
  std::string body;
  auto releases = fetchResolvedReleases(env, appID, body);
  if (!releases) {
    return releases.error();
  }
  // The app id goes into `end` early, so an error after this point still names the app.
  end.appID = appID;
  auto target = rollbackTarget(*releases, id, force);
  if (!target) {
    return target.error();
  }
  // The list is non-empty here, because rollbackTarget returns an error for an empty list with or
  // without an id; front() is therefore the deployment in force.
  const Release& current = releases->front();
  env.term.out << "Roll back " << shownOut(env, appID) << " from " << shownOut(env, current.image)
               << " to " << shownOut(env, target->image) << " (deployment "
               << shownOut(env, target->id) << ", created " << shownOut(env, target->created)
               << ")\n"
               << std::flush;
  // The summary line comes first so the user sees what would change; a refusal returns before
  // anything is patched.
  if (auto refused = confirmRollback(env)) {
    return refused;
  }
  auto path = appPath(appID);
  if (!path) {
    return path.error();
  }
  // Only image_url is patched; the rollout below deploys that image.
  Json patch = {{"image_url", target->image}};
  if (auto r = call(env, "PATCH", *path, &patch); r.error) {
    return r.error;
  }
  // Set before redeploying, so the caller reports the rollout's end even when redeployApp returns
  // an error.
  rolledOut = true;
  Redeployed r = redeployApp(env, appID, o, !o.detach);
  end = std::move(r.end);
  return r.error;
}

}  // namespace

// Entries that are not objects are skipped silently, and missing or non-text members become "", so
// a release can have an empty id or image; the list keeps the order received.
Result<std::vector<Release>> decodeReleases(std::string_view body) {
  auto doc = decodeJsonObject(body);
  if (!doc) {
    return std::unexpected(doc.error());
  }
  auto list = doc->find("deployments");
  if (list == doc->end() || !list->is_array()) {
    return errorf("the deployments answer holds no \"deployments\" list");
  }
  std::vector<Release> out;
  for (const Json& d : *list) {
    if (!d.is_object()) {
      continue;
    }
    out.push_back(
        {textOf(d, "id"), textOf(d, "status"), textOf(d, "image_url"), textOf(d, "created_at")});
  }
  return out;
}

// The raw body is moved out after decoding, and it is handed back even when decoding failed.
Result<std::vector<Release>> fetchReleases(Env& env, const std::string& appID, std::string* body) {
  auto path = appPath(appID, "/deployments");
  if (!path) {
    return std::unexpected(path.error());
  }
  auto r = call(env, "GET", *path);
  if (r.error) {
    return std::unexpected(*r.error);
  }
  auto releases = decodeReleases(r.body);
  if (body) {
    *body = std::move(r.body);
  }
  return releases;
}

// With an id, the first release whose id matches decides: a failed one needs force, and an empty
// image is refused even with force.
Result<Release> rollbackTarget(const std::vector<Release>& releases, std::string_view id,
                               bool force) {
  if (!id.empty()) {
    for (const Release& r : releases) {
      if (r.id != id) {
        continue;
      }
      if (r.status == "failed" && !force) {
        return errorf("deployment " + quote(id) +
                      " failed; pass -force to roll back to it all the same");
      }
      if (r.image.empty()) {
        return errorf("deployment " + quote(id) + " names no image to roll back to");
      }
      return r;
    }
    return errorf("no deployment " + quote(id) + " for this app (see `vorlik releases`)");
  }
  // Index 0, the current release, is skipped. Example: [current, failed, ok with image] picks the
  // third; [current] alone gives the error below.
  for (size_t i = 1; i < releases.size(); ++i) {
    if (releases[i].status != "failed" && !releases[i].image.empty()) {
      return releases[i];
    }
  }
  return errorf("no earlier deployment to roll back to (see `vorlik releases`)");
}

Status runReleases(Env& env, std::span<const std::string> args) {
  if (!args.empty()) {
    return Error("usage: vorlik releases [-app NAME]");
  }
  std::string appID;
  std::string body;
  auto releases = fetchResolvedReleases(env, appID, body);
  if (!releases) {
    return releases.error();
  }
  // -json prints the answer as received, not the decoded list, so fields that decodeReleases
  // ignores still appear.
  if (env.options.jsonOutput) {
    env.term.out << shownOut(env, body, true) << "\n";
    return std::nullopt;
  }
  printReleases(env, *releases);
  return std::nullopt;
}

Status runRollback(Env& env, std::span<const std::string> args) {
  FlagSet flags("rollback");
  bool& force =
      flags.boolFlag("force", false, "Roll back to a deployment that failed, named by ID");
  OutcomeFlagSet outcomeFlags(flags, "End with an exit status other than 0 unless it is live");
  auto goOn = parseCommandFlags(env, flags, args);
  // A parse error is returned; a parse that says not to go on ends with success and nothing done.
  if (!goOn || !*goOn) {
    return goOn ? Status{} : Status{goOn.error()};
  }
  // Takes at most one positional word, the deployment ID; without one, rollbackTarget picks the
  // target.
  if (flags.rest().size() > 1) {
    return Error("usage: vorlik rollback [ID] [-force] [-strict] [-timeout D] [-health PATH]");
  }
  auto o = outcomeFlags.read();
  if (!o) {
    return o.error();
  }
  std::string id = flags.rest().empty() ? "" : flags.rest().front();
  std::optional<EventsRun> events;
  // rollBack runs against the Env that runEnvFor returns; `events` is checked afterwards and is
  // used only if it was filled.
  Env* run = &runEnvFor(env, o->events, events);
  RunEnd end;
  bool rolledOut = false;
  Status err = rollBack(*run, *o, id, force, end, rolledOut);
  // Once the rollout began, its RunEnd goes to the stream as the result; earlier failures or
  // refusals only finish the events run with the error.
  if (events && rolledOut) {
    events->stream().result(end);
  } else if (events) {
    events->finish(err);
  }
  return err;
}

}  // namespace vorlik
