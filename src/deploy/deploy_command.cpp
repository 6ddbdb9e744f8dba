/*
 * Turns the words after `deploy` into DeployOptions and runs either one deploy from the working
 * directory or `deploy all` over a listed set of folders. parseDeployArgs picks the mode from a
 * leading "all" word, which also drops the -name flag and changes the -strict help text.
 * runDeployCommand then runs in the Env that runEnvFor gives for -events, and reports the final
 * status to that events run.
 */
#include "deploy/deploy_command.h"

#include <optional>

#include "core/outcome.h"
#include "core/run_events.h"
#include "deploy/deploy_all.h"
#include "util/flags.h"

namespace vorlik {

Result<ParsedArgs<DeployOptions>> parseDeployArgs(Args args) {
  ParsedArgs<DeployOptions> out;
  // "all" counts only as the first word, and the subspan(1) below removes it before the flags are
  // parsed.
  bool all = !args.empty() && args[0] == "all";
  FlagSet flags(all ? "deploy all" : "deploy");
  // -name exists only for a single deploy; under `deploy all` each app's name comes from its
  // listed path.
  std::string* name =
      all ? nullptr : &flags.stringFlag("name", "", "App name (defaults to folder name)");
  std::string& project = flags.stringFlag("project", "", "Project ID (optional)");
  OutcomeFlagSet outcomeFlags(
      flags, all ? "Watch every app and end with the worst exit status of any not confirmed live"
                 : "End with an exit status other than 0 unless the app is confirmed live");
  auto parsed = flags.parse(all ? args.subspan(1) : args);
  if (!parsed) {
    return std::unexpected(parsed.error());
  }
  if (*parsed == FlagsParsed::HelpAsked) {
    out.help = flags.usage();
    return out;
  }
  auto chosen = outcomeFlags.read();
  if (!chosen) {
    return std::unexpected(chosen.error());
  }
  DeployOptions& o = out.options;
  o.all = all;
  o.name = name != nullptr ? *name : "";
  o.project = project;
  // Every folder of a list deploys without checks; it is watched only when asked to confirm it.
  o.guided = !all;
  o.strict = chosen->strict;
  o.detach = chosen->detach;
  o.events = chosen->events;
  o.timeout = chosen->timeout;
  o.healthPath = chosen->healthPath;
  // watch is set only in `deploy all` mode; AllRun reads it to choose between the "all live" and
  // "successfully" summaries and between the Live and Detached outcomes.
  o.watch = all && chosen->asksToWatch();
  return out;
}

Status runDeployCommand(Env& env, Args args) {
  auto parsed = parseDeployArgs(args);
  if (!parsed) {
    return parsed.error();
  }
  if (showHelp(*parsed, env.term.err)) {
    return std::nullopt;
  }
  const DeployOptions& o = parsed->options;
  std::optional<EventsRun> events;
  // When runEnvFor fills `events`, it must outlive `run`, and it is finished with the command's
  // status once the deploy returns.
  Env* run = &runEnvFor(env, o.events, events);
  Status err;
  if (o.all) {
    err = runDeployAll(*run, o);
  } else if (auto root = run->workingDirectory(); !root) {
    err = root.error();
  } else {
    err = deployFolder(*run, *root, o).status;
  }
  if (events) {
    events->finish(err);
  }
  return err;
}

}  // namespace vorlik
