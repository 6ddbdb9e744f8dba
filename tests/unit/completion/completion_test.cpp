/*
 * Checks the shell completion support. completionTables gathers the commands and the catalogue's
 * resources, and zshCompletion, bashCompletion and fishCompletion fill each shell's template from
 * those tables through render. resourceVerbs, resourceWords and shellSafe shape the entries. App
 * names are not written into the scripts: each script runs `vorlik completion __apps`, which
 * runCompletion answers through fetchAppNames. That function makes a GET of the apps listing and
 * filters the body with appNameCandidates, while awaitAppNames bounds how long a caller waits for
 * such a listing.
 */
#include "completion/completion.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cli/registry.h"
#include "core/exit_codes.h"
#include "resources/catalogue.h"
#include "support/fake_env.h"

namespace vorlik::test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// A FakeEnv whose configuration is already in force, so the listing goes straight to the
// fake client.
struct Fixture : FakeEnv {
  Fixture() {
    env.configInForce = GlobalConfig{"http://cp.test", "tok", "proj"};
    env.options.projectOverride = "proj";
  }
};

// Accepts aliases too, so row("vm") returns the droplets row; a miss is recorded as a test
// failure.
const Resource& row(std::string_view name) {
  const Resource* r = findResource(name);
  EXPECT_NE(r, nullptr) << name;
  return *r;
}

// The generic verbs come first in the fixed order list, get, create, update, delete, keeping only
// those the row has. The row's actions follow in their stored order, so apps gives five generic
// verbs and then twelve actions.
TEST(ResourceVerbsTest, GenericVerbsInTableOrderThenActions) {
  EXPECT_THAT(resourceVerbs(row("apps")),
              ElementsAre("list", "get", "create", "update", "delete", "deploy", "restart",
                          "status", "logs", "build-log", "pods", "events", "metrics", "deployments",
                          "url", "audit", "secrets"));
  // "lcd" is stored in another order than verbLetters; the output follows verbLetters.
  EXPECT_THAT(resourceVerbs(row("buckets")), ElementsAre("list", "create", "delete", "objects"));
  // A row may hold a single generic verb and no actions; it then yields just that word.
  EXPECT_THAT(resourceVerbs(row("cronjobs")), ElementsAre("create"));
  EXPECT_THAT(resourceVerbs(row("audit")), ElementsAre("list"));
  EXPECT_THAT(resourceVerbs(row("webhooks")), ElementsAre("list", "create", "update", "delete"));
}

// The name comes first, then the aliases in stored order, and a row without aliases gives its name
// alone. The bash resource list and every verb table use this order.
TEST(ResourceWordsTest, NameThenAliases) {
  EXPECT_THAT(resourceWords(row("vm")), ElementsAre("droplets", "droplet", "vms", "vm"));
  EXPECT_THAT(resourceWords(row("tokens")), ElementsAre("tokens", "api-tokens", "token"));
  EXPECT_THAT(resourceWords(row("plans")), ElementsAre("plans"));
}

// The zsh tables hold 'name:summary' inside single quotes. A quote in a summary would end the
// word, and a colon would be read as another separator. shellSafe drops each quote and turns each
// colon into a space and a dash: "host:port" becomes "host -port", and "::" becomes " - -".
TEST(ShellSafeTest, DropsQuotesAndTurnsColonsIntoDashes) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"Sign in on this machine", "Sign in on this machine"},
      {"host:port", "host -port"},
      {"it's here", "its here"},
      {"'a':'b'", "a -b"},
      {"::", " - -"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shellSafe(c.in), c.want) << c.in;
  }
}

TEST(RenderTest, ReplacesEveryPlaceholderInOnePass) {
  using V = std::pair<std::string_view, std::string>;
  // Each value holds the other's placeholder, so any second pass over inserted text would show up
  // as nested expansion.
  const V values[] = {{"@@A@@", "x@@B@@y"}, {"@@B@@", "<@@A@@>"}};
  // Inserted text is never searched again, so neither value expands inside the other.
  EXPECT_EQ(render("[@@A@@|@@B@@|@@A@@]", values), "[x@@B@@y|<@@A@@>|x@@B@@y]");
  // Placeholders that touch are both found, because the scan goes on right after the first
  // replacement.
  EXPECT_EQ(render("@@A@@@@B@@", values), "x@@B@@y<@@A@@>");
  // An unknown placeholder is left exactly as written, and an empty template gives an empty
  // result.
  EXPECT_EQ(render("no placeholders @@C@@", values), "no placeholders @@C@@");
  EXPECT_EQ(render("", values), "");
}

// The tables of every script whole: each command with its summary, each resource with its
// aliases and verbs (actions included).
const char* const kZshVerbs = R"sh(_vorlik_resource_verbs() {
  case $1 in
    (apps|app) print -l list get create update delete deploy restart status logs build-log pods events metrics deployments url audit secrets ;;
    (databases|database) print -l list get create delete credentials ;;
    (droplets|droplet|vms|vm) print -l list get create update delete actions console metrics events snapshots snapshot ;;
    (volumes|volume) print -l list get create delete ;;
    (buckets|bucket) print -l list create delete objects ;;
    (clusters|cluster) print -l list get create delete nodes ;;
    (pipelines|pipeline) print -l list create delete runs trigger ;;
    (backups|backup) print -l list get create update delete run ;;
    (webhooks|webhook) print -l list create update delete ;;
    (tokens|api-tokens|token) print -l list create delete ;;
    (ssh-keys|keys|ssh) print -l list create delete ;;
    (projects|project) print -l list create ;;
    (users|iam-users) print -l list create delete ;;
    (roles|iam-roles) print -l list create delete ;;
    (groups|iam-groups) print -l list create delete ;;
    (cronjobs|cron) print -l create ;;
    (templates|launch-templates) print -l list get create update delete ;;
    (loadbalancers|lb) print -l list create ;;
    (security-groups|sg) print -l list create ;;
    (plans) print -l list create ;;
    (regions) print -l list ;;
    (images) print -l list create ;;
    (nodes) print -l list ;;
    (events) print -l list ;;
    (audit) print -l list ;;
  esac
}
)sh";

// Twenty-one commands as name:summary pairs in a zsh array. The list includes skill, which runMain
// reports as unknown and the man page leaves out.
const char* const kZshCommands = R"sh(  commands=(
    'login:Sign in on this machine'
    'logout:Forget the token on this machine'
    'whoami:Which account and project this token acts as'
    'accounts:Several accounts on one machine'
    'deploy:Create the app on first run, build after'
    'doctor:Run the pre-deploy checks without deploying'
    'redeploy:Roll out the current spec'
    'status:Watch this app'
    'logs:Container logs'
    'open:Print the public URL and open it'
    'releases:Deployments, newest first'
    'rollback:Roll back to an earlier deployment'
    'env:Read or change the environment'
    'scale:Set replicas and roll out'
    'domain:Hostnames this app answers on'
    'db:Provision Postgres, print the .env'
    'api:Call the control plane directly'
    'skill:Install the agent skill (npm install only)'
    'completion:Print a shell completion script'
    'version:Which build this is'
    'help:Show the command list'
  )
)sh";

// One entry per catalogue row, 25 in all, with the API path as the description. Aliases such as
// app and vm never appear here, as the lacks list below checks.
const char* const kZshResources = R"sh(  resources=(
    'apps:/api/v1/apps'
    'databases:/api/v1/databases'
    'droplets:/api/v1/droplets'
    'volumes:/api/v1/volumes'
    'buckets:/api/v1/storage/buckets'
    'clusters:/api/v1/clusters'
    'pipelines:/api/v1/pipelines'
    'backups:/api/v1/backup/policies'
    'webhooks:/api/v1/webhooks'
    'tokens:/api/v1/api-tokens'
    'ssh-keys:/api/v1/ssh-keys'
    'projects:/api/v1/projects'
    'users:/api/v1/iam/users'
    'roles:/api/v1/iam/roles'
    'groups:/api/v1/iam/groups'
    'cronjobs:/api/v1/cronjobs'
    'templates:/api/v1/launch-templates'
    'loadbalancers:/api/v1/loadbalancers'
    'security-groups:/api/v1/security-groups'
    'plans:/api/v1/plans'
    'regions:/api/v1/regions'
    'images:/api/v1/images'
    'nodes:/api/v1/nodes'
    'events:/api/v1/events'
    'audit:/api/v1/audit'
  )
)sh";

// The same verb table as zsh, in bash case syntax: any of a row's words, joined by |, selects the
// space-separated verb list to echo.
const char* const kBashVerbs = R"sh(_vorlik_resource_verbs() {
  case "$1" in
    apps|app) echo "list get create update delete deploy restart status logs build-log pods events metrics deployments url audit secrets" ;;
    databases|database) echo "list get create delete credentials" ;;
    droplets|droplet|vms|vm) echo "list get create update delete actions console metrics events snapshots snapshot" ;;
    volumes|volume) echo "list get create delete" ;;
    buckets|bucket) echo "list create delete objects" ;;
    clusters|cluster) echo "list get create delete nodes" ;;
    pipelines|pipeline) echo "list create delete runs trigger" ;;
    backups|backup) echo "list get create update delete run" ;;
    webhooks|webhook) echo "list create update delete" ;;
    tokens|api-tokens|token) echo "list create delete" ;;
    ssh-keys|keys|ssh) echo "list create delete" ;;
    projects|project) echo "list create" ;;
    users|iam-users) echo "list create delete" ;;
    roles|iam-roles) echo "list create delete" ;;
    groups|iam-groups) echo "list create delete" ;;
    cronjobs|cron) echo "create" ;;
    templates|launch-templates) echo "list get create update delete" ;;
    loadbalancers|lb) echo "list create" ;;
    security-groups|sg) echo "list create" ;;
    plans) echo "list create" ;;
    regions) echo "list" ;;
    images) echo "list create" ;;
    nodes) echo "list" ;;
    events) echo "list" ;;
    audit) echo "list" ;;
  esac
}
)sh";

// bash gets the commands as one space-separated list, in the same order as the zsh array and
// without summaries.
const char* const kBashCommands =
    R"sh(  local commands="login logout whoami accounts deploy doctor redeploy status logs open releases rollback env scale domain db api skill completion version help"
)sh";

// Unlike zsh and fish, bash offers aliases as first words. Each name is followed by its aliases in
// resourceWords order, and rows without aliases stand alone.
const char* const kBashResources =
    R"sh(  local resources="apps app databases database droplets droplet vms vm volumes volume buckets bucket clusters cluster pipelines pipeline backups backup webhooks webhook tokens api-tokens token ssh-keys keys ssh projects project users iam-users roles iam-roles groups iam-groups cronjobs cron templates launch-templates loadbalancers lb security-groups sg plans regions images nodes events audit"
)sh";

// fish describes every first word: the commands with their summaries, then one line per resource
// name with its API path. Aliases get no line here, which the lacks entry "-a app " checks.
const char* const kFishFirstWords =
    R"sh(complete -c vorlik -n __fish_use_subcommand -a login -d 'Sign in on this machine'
complete -c vorlik -n __fish_use_subcommand -a logout -d 'Forget the token on this machine'
complete -c vorlik -n __fish_use_subcommand -a whoami -d 'Which account and project this token acts as'
complete -c vorlik -n __fish_use_subcommand -a accounts -d 'Several accounts on one machine'
complete -c vorlik -n __fish_use_subcommand -a deploy -d 'Create the app on first run, build after'
complete -c vorlik -n __fish_use_subcommand -a doctor -d 'Run the pre-deploy checks without deploying'
complete -c vorlik -n __fish_use_subcommand -a redeploy -d 'Roll out the current spec'
complete -c vorlik -n __fish_use_subcommand -a status -d 'Watch this app'
complete -c vorlik -n __fish_use_subcommand -a logs -d 'Container logs'
complete -c vorlik -n __fish_use_subcommand -a open -d 'Print the public URL and open it'
complete -c vorlik -n __fish_use_subcommand -a releases -d 'Deployments, newest first'
complete -c vorlik -n __fish_use_subcommand -a rollback -d 'Roll back to an earlier deployment'
complete -c vorlik -n __fish_use_subcommand -a env -d 'Read or change the environment'
complete -c vorlik -n __fish_use_subcommand -a scale -d 'Set replicas and roll out'
complete -c vorlik -n __fish_use_subcommand -a domain -d 'Hostnames this app answers on'
complete -c vorlik -n __fish_use_subcommand -a db -d 'Provision Postgres, print the .env'
complete -c vorlik -n __fish_use_subcommand -a api -d 'Call the control plane directly'
complete -c vorlik -n __fish_use_subcommand -a skill -d 'Install the agent skill (npm install only)'
complete -c vorlik -n __fish_use_subcommand -a completion -d 'Print a shell completion script'
complete -c vorlik -n __fish_use_subcommand -a version -d 'Which build this is'
complete -c vorlik -n __fish_use_subcommand -a help -d 'Show the command list'
complete -c vorlik -n __fish_use_subcommand -a apps -d '/api/v1/apps'
complete -c vorlik -n __fish_use_subcommand -a databases -d '/api/v1/databases'
complete -c vorlik -n __fish_use_subcommand -a droplets -d '/api/v1/droplets'
complete -c vorlik -n __fish_use_subcommand -a volumes -d '/api/v1/volumes'
complete -c vorlik -n __fish_use_subcommand -a buckets -d '/api/v1/storage/buckets'
complete -c vorlik -n __fish_use_subcommand -a clusters -d '/api/v1/clusters'
complete -c vorlik -n __fish_use_subcommand -a pipelines -d '/api/v1/pipelines'
complete -c vorlik -n __fish_use_subcommand -a backups -d '/api/v1/backup/policies'
complete -c vorlik -n __fish_use_subcommand -a webhooks -d '/api/v1/webhooks'
complete -c vorlik -n __fish_use_subcommand -a tokens -d '/api/v1/api-tokens'
complete -c vorlik -n __fish_use_subcommand -a ssh-keys -d '/api/v1/ssh-keys'
complete -c vorlik -n __fish_use_subcommand -a projects -d '/api/v1/projects'
complete -c vorlik -n __fish_use_subcommand -a users -d '/api/v1/iam/users'
complete -c vorlik -n __fish_use_subcommand -a roles -d '/api/v1/iam/roles'
complete -c vorlik -n __fish_use_subcommand -a groups -d '/api/v1/iam/groups'
complete -c vorlik -n __fish_use_subcommand -a cronjobs -d '/api/v1/cronjobs'
complete -c vorlik -n __fish_use_subcommand -a templates -d '/api/v1/launch-templates'
complete -c vorlik -n __fish_use_subcommand -a loadbalancers -d '/api/v1/loadbalancers'
complete -c vorlik -n __fish_use_subcommand -a security-groups -d '/api/v1/security-groups'
complete -c vorlik -n __fish_use_subcommand -a plans -d '/api/v1/plans'
complete -c vorlik -n __fish_use_subcommand -a regions -d '/api/v1/regions'
complete -c vorlik -n __fish_use_subcommand -a images -d '/api/v1/images'
complete -c vorlik -n __fish_use_subcommand -a nodes -d '/api/v1/nodes'
complete -c vorlik -n __fish_use_subcommand -a events -d '/api/v1/events'
complete -c vorlik -n __fish_use_subcommand -a audit -d '/api/v1/audit'
)sh";

// Later words: first the six builtins with fixed subcommands, then each resource's verbs,
// triggered by any of its words. This table closes the fish script, so it doubles as the expected
// last lines.
const char* const kFishSubWords =
    R"sh(complete -c vorlik -n '__fish_seen_subcommand_from completion' -a 'zsh bash fish'
complete -c vorlik -n '__fish_seen_subcommand_from accounts account' -a 'list add use rm'
complete -c vorlik -n '__fish_seen_subcommand_from deploy' -a 'all'
complete -c vorlik -n '__fish_seen_subcommand_from db' -a 'add env list get credentials delete'
complete -c vorlik -n '__fish_seen_subcommand_from domain domains' -a 'list add rm'
complete -c vorlik -n '__fish_seen_subcommand_from api' -a 'GET POST PATCH PUT DELETE'
complete -c vorlik -n '__fish_seen_subcommand_from apps app' -a 'list get create update delete deploy restart status logs build-log pods events metrics deployments url audit secrets'
complete -c vorlik -n '__fish_seen_subcommand_from databases database' -a 'list get create delete credentials'
complete -c vorlik -n '__fish_seen_subcommand_from droplets droplet vms vm' -a 'list get create update delete actions console metrics events snapshots snapshot'
complete -c vorlik -n '__fish_seen_subcommand_from volumes volume' -a 'list get create delete'
complete -c vorlik -n '__fish_seen_subcommand_from buckets bucket' -a 'list create delete objects'
complete -c vorlik -n '__fish_seen_subcommand_from clusters cluster' -a 'list get create delete nodes'
complete -c vorlik -n '__fish_seen_subcommand_from pipelines pipeline' -a 'list create delete runs trigger'
complete -c vorlik -n '__fish_seen_subcommand_from backups backup' -a 'list get create update delete run'
complete -c vorlik -n '__fish_seen_subcommand_from webhooks webhook' -a 'list create update delete'
complete -c vorlik -n '__fish_seen_subcommand_from tokens api-tokens token' -a 'list create delete'
complete -c vorlik -n '__fish_seen_subcommand_from ssh-keys keys ssh' -a 'list create delete'
complete -c vorlik -n '__fish_seen_subcommand_from projects project' -a 'list create'
complete -c vorlik -n '__fish_seen_subcommand_from users iam-users' -a 'list create delete'
complete -c vorlik -n '__fish_seen_subcommand_from roles iam-roles' -a 'list create delete'
complete -c vorlik -n '__fish_seen_subcommand_from groups iam-groups' -a 'list create delete'
complete -c vorlik -n '__fish_seen_subcommand_from cronjobs cron' -a 'create'
complete -c vorlik -n '__fish_seen_subcommand_from templates launch-templates' -a 'list get create update delete'
complete -c vorlik -n '__fish_seen_subcommand_from loadbalancers lb' -a 'list create'
complete -c vorlik -n '__fish_seen_subcommand_from security-groups sg' -a 'list create'
complete -c vorlik -n '__fish_seen_subcommand_from plans' -a 'list create'
complete -c vorlik -n '__fish_seen_subcommand_from regions' -a 'list'
complete -c vorlik -n '__fish_seen_subcommand_from images' -a 'list create'
complete -c vorlik -n '__fish_seen_subcommand_from nodes' -a 'list'
complete -c vorlik -n '__fish_seen_subcommand_from events' -a 'list'
complete -c vorlik -n '__fish_seen_subcommand_from audit' -a 'list'
)sh";

// Each script as generated: its first and last lines, every table, the blocks that dispatch
// words, and what it must never offer.
TEST(ScriptsTest, EveryCommandResourceAliasAndActionAppears) {
  // Each script is checked by its exact first and last lines, by fragments it must hold and by
  // fragments it must lack. Fragments span line breaks, so they also fix the order of neighbouring
  // lines, such as the last command closing the zsh array.
  struct Script {
    const char* shell;
    std::string text;
    std::string firstLine, lastLine;
    std::vector<std::string> holds;
    std::vector<std::string> lacks;
  };
  // Expected pieces span several lines, joined on purpose.
  // NOLINTBEGIN(bugprone-suspicious-missing-comma)
  const Script scripts[] = {
      {"zsh",
       zshCompletion(completionTables()),
       "#compdef vorlik\n",
       "\n_vorlik \"$@\"\n",
       {kZshVerbs, kZshCommands, kZshResources,
        "  commands=(\n    'login:Sign in on this machine'\n"
        "    'logout:Forget the token on this machine'\n",
        "    'help:Show the command list'\n  )\n",
        "  resources=(\n    'apps:/api/v1/apps'\n"
        "    'databases:/api/v1/databases'\n",
        "    'audit:/api/v1/audit'\n  )\n",
        "  case $1 in\n    (apps|app) print -l list get create update delete "
        "deploy restart status logs build-log pods events metrics deployments "
        "url audit secrets ;;\n",
        "    (droplets|droplet|vms|vm) print -l list get create update delete "
        "actions console metrics events snapshots snapshot ;;\n",
        "    (audit) print -l list ;;\n  esac\n",
        "      case $line[1] in\n"
        "        (completion) _values 'subcommand' zsh bash fish ;;\n"
        "        (accounts|account) _values 'subcommand' list add use rm ;;\n"
        "        (deploy) _values 'subcommand' all ;;\n"
        "        (db) _values 'subcommand' add env list get credentials delete "
        ";;\n"
        "        (domain|domains) _values 'subcommand' list add rm ;;\n"
        "        (api) _values 'subcommand' GET POST PATCH PUT DELETE ;;\n"
        "        (login) _arguments $globals '-api[control plane URL]:url:' "
        "'-device[sign in by code]' ;;\n",
        "globals=($preglobals '-project[act on this project]:project id:')",
        "_arguments -C $preglobals '1: :->command' '*:: :->args'"},
       // Only names are first words in zsh; aliases only select verbs.
       {"'app:", "'vm:"}},
      {"bash",
       bashCompletion(completionTables()),
       "# bash completion for vorlik.\n",
       "\ncomplete -F _vorlik vorlik\n",
       {kBashVerbs, kBashCommands, kBashResources,
        "  local commands=\"login logout whoami accounts deploy doctor redeploy status "
        "logs open releases rollback env scale domain db api skill completion version help\"\n",
        "  local resources=\"apps app databases database droplets droplet vms "
        "vm volumes volume ",
        " plans regions images nodes events audit\"\n",
        "  case \"$1\" in\n    apps|app) echo \"list get create update delete "
        "deploy restart status logs build-log pods events metrics deployments "
        "url audit secrets\" ;;\n",
        "    cronjobs|cron) echo \"create\" ;;\n",
        "  case \"$cmd\" in\n"
        "    completion) subs=\"zsh bash fish\" ;;\n"
        "    accounts|account) subs=\"list add use rm\" ;;\n"
        "    deploy) subs=\"all\" ;;\n"
        "    db) subs=\"add env list get credentials delete\" ;;\n"
        "    domain|domains) subs=\"list add rm\" ;;\n"
        "    api) subs=\"GET POST PATCH PUT DELETE\" ;;\n",
        "local globals=\"-json -y -app -project\"", "local preglobals=\"-json -y -app\""},
       {}},
      {"fish",
       fishCompletion(completionTables()),
       "# fish completion for vorlik.\n",
       // The fish script ends with its last table.
       kFishSubWords,
       {kFishFirstWords, kFishSubWords,
        "function __vorlik_apps\n    vorlik completion __apps 2>/dev/null\nend\n",
        "complete -c vorlik -o project -r -n 'not __fish_use_subcommand' -d 'Act on "
        "this project'\n\ncomplete -c vorlik -n __fish_use_subcommand -a login -d "
        "'Sign in on this machine'\n",
        "complete -c vorlik -n __fish_use_subcommand -a help -d 'Show the "
        "command list'\ncomplete -c vorlik -n __fish_use_subcommand -a apps -d "
        "'/api/v1/apps'\n",
        "complete -c vorlik -n __fish_use_subcommand -a audit -d "
        "'/api/v1/audit'\n\ncomplete -c vorlik -n '__fish_seen_subcommand_from "
        "completion' -a 'zsh bash fish'\n",
        "complete -c vorlik -n '__fish_seen_subcommand_from accounts account' "
        "-a 'list add use rm'\n",
        "complete -c vorlik -n '__fish_seen_subcommand_from domain domains' -a "
        "'list add rm'\n",
        "complete -c vorlik -n '__fish_seen_subcommand_from droplets droplet "
        "vms vm' -a 'list get create update delete actions console metrics "
        "events snapshots snapshot'\n"},
       {"-a app "}},
  };
  // NOLINTEND(bugprone-suspicious-missing-comma)
  for (const auto& s : scripts) {
    SCOPED_TRACE(s.shell);
    // A leftover "@@" would mean a placeholder in the template that the tables gave no value for.
    EXPECT_EQ(s.text.find("@@"), std::string::npos);
    ASSERT_FALSE(s.text.empty());
    EXPECT_THAT(s.text, StartsWith(s.firstLine));
    EXPECT_THAT(s.text, EndsWith(s.lastLine));
    // The script ends in a single newline, with no blank line after its last table or call.
    EXPECT_NE(s.text.substr(s.text.size() - 2), "\n\n");
    for (const std::string& piece : s.holds) {
      EXPECT_THAT(s.text, HasSubstr(piece));
    }
    for (const std::string& piece : s.lacks) {
      // zsh and fish must not offer aliases as first words; bash has nothing it must lack.
      EXPECT_THAT(s.text, Not(HasSubstr(piece)));
    }
  }
  // The fish script's very last line.
  EXPECT_THAT(fishCompletion(completionTables()),
              EndsWith("complete -c vorlik -n '__fish_seen_subcommand_from audit' -a 'list'\n"));
}

// The hidden __apps word appears once per script, only as the argument of a completion call. The
// shell runs that call to get names but never shows __apps as something to type.
TEST(ScriptsTest, AppsListingIsNeverACandidate) {
  for (const std::string& s :
       {zshCompletion(completionTables()), bashCompletion(completionTables()),
        fishCompletion(completionTables())}) {
    size_t n = 0;
    // Searching again from at + 1 counts every occurrence, not just the first.
    for (size_t at = s.find("__apps"); at != std::string::npos; at = s.find("__apps", at + 1)) {
      ++n;
      // The 11 characters before the match must be "completion " (ten letters and a space).
      EXPECT_EQ(s.substr(at - 11, 11), "completion ") << "only ever run, never offered";
    }
    EXPECT_EQ(n, 1u);
  }
}

// Each entry yields its name, or its slug when the name is empty or missing, and entries with
// neither are skipped. Candidates with a space or a single quote, or longer than 64 characters,
// are dropped. A repeat is skipped even when one copy came from a name and the other from a slug.
// Any shape mismatch gives no names at all, even a wrongly typed id the code never offers, as does
// a missing or null list or a body that is not JSON.
TEST(AppNameCandidatesTest, PicksOfferableNames) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> want;
  };
  // 64 characters is the longest name still offered; 65 is one past the limit.
  const std::string long64(64, 'a');
  const std::string long65(65, 'b');
  const Case cases[] = {
      {"names in order",
       R"({"apps":[{"name":"web","slug":"web-1"},{"name":"api.v2","slug":"x"}]})",
       {"web", "api.v2"}},
      {"empty name falls back to the slug",
       R"({"apps":[{"name":"","slug":"blog"},{"slug":"s2"}]})",
       {"blog", "s2"}},
      {"nothing to offer", R"({"apps":[{"name":"","slug":""},{}]})", {}},
      {"space, quote or 65 characters are not offered",
       R"({"apps":[{"name":"my app"},{"name":"a'b"},{"name":")" + long65 + R"("},{"name":")" +
           long64 + R"("}]})",
       {long64}},
      {"same name once",
       R"({"apps":[{"name":"web"},{"name":"db"},{"name":"web"},{"slug":"db"}]})",
       {"web", "db"}},
      {"no list", R"({"items":[]})", {}},
      {"null list", R"({"apps":null})", {}},
      {"not JSON", "<html>oops</html>", {}},
      {"list of the wrong type", R"({"apps":{"name":"web"}})", {}},
      {"name of the wrong type", R"({"apps":[{"name":"web"},{"name":7}]})", {}},
      {"id of the wrong type", R"({"apps":[{"name":"web","id":7}]})", {}},
      {"element of the wrong type", R"({"apps":["web"]})", {}},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(appNameCandidates(c.body), ElementsAreArray(c.want)) << c.name;
  }
}

TEST(FetchAppNamesTest, AsksForTheAppsQuietly) {
  Fixture f;
  f.http.answer = [](const HttpRequest&) -> Result<HttpResponse> {
    return HttpResponse{200, "OK",
                        R"({"apps":[{"name":"web","slug":"w"},{"name":"","slug":"blog"}]})"};
  };
  // The second app's empty name falls back to its slug, blog.
  EXPECT_THAT(fetchAppNames(f.env), ElementsAre("web", "blog"));
  // Exactly one request is made, with no second page or retry.
  ASSERT_EQ(f.http.requests.size(), 1u);
  EXPECT_EQ(f.http.requests[0].method, "GET");
  EXPECT_EQ(f.http.requests[0].url, "http://cp.test/api/v1/apps");
  EXPECT_EQ(f.out.str(), "") << "the listing prints nothing itself";
}

// Every failure gives an empty list and no output: a transport error, a 401, a 200 whose body is
// not JSON, and a 500 even though its body holds a valid app list. The status is therefore checked
// before the body is used.
TEST(FetchAppNamesTest, FailuresGiveNoNames) {
  struct Case {
    const char* name;
    Result<HttpResponse> answer;
  };
  const Case cases[] = {
      {"refused", std::unexpected(Error("connection refused"))},
      {"signed out", HttpResponse{401, "Unauthorized", R"({"error":"bad token"})"}},
      {"server error", HttpResponse{500, "Internal Server Error", R"({"apps":[{"name":"web"}]})"}},
      {"garbage", HttpResponse{200, "OK", "\x01\x02not json"}},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.http.answer = [&](const HttpRequest&) { return c.answer; };
    EXPECT_THAT(fetchAppNames(f.env), IsEmpty()) << c.name;
    EXPECT_EQ(f.out.str(), "") << c.name;
  }
}

TEST(AwaitAppNamesTest, HandsOverTheListWhenTheTaskEndsInTime) {
  // A task that returns at once is reported as finished, and its names pass through unchanged well
  // inside the 10 s limit.
  auto got = awaitAppNames([] { return std::vector<std::string>{"a", "b"}; }, 10s);
  EXPECT_TRUE(got.finished);
  EXPECT_THAT(got.names, ElementsAre("a", "b"));
}

TEST(AwaitAppNamesTest, GivesUpOnALateTaskWithoutBlockingIt) {
  // The task waits for the test's go-ahead, so the wait is sure to run out first.
  auto go = std::make_shared<std::promise<void>>();
  auto done = std::make_shared<std::promise<void>>();
  // A shared_future can be captured by copy, which the move-only std::future cannot.
  std::shared_future<void> goSignal = go->get_future().share();
  auto got = awaitAppNames(
      [goSignal, done] {
        goSignal.wait();
        done->set_value();
        return std::vector<std::string>{"late"};
      },
      20ms);
  // Once the 20 ms wait runs out, the result reports the task as unfinished and carries no names,
  // while the task is still blocked on goSignal.
  EXPECT_FALSE(got.finished);
  EXPECT_THAT(got.names, IsEmpty());
  // Released after the wait ended, the task still delivers into its own slot and finishes.
  go->set_value();
  // Waiting on done keeps the test from ending before the task has returned.
  done->get_future().wait();
}

// No shell argument is not an error: runCompletion returns no error, the install hints go to the
// output, and no request is made.
TEST(RunCompletionTest, NoShellPrintsTheUsage) {
  Fixture f;
  EXPECT_FALSE(runCompletion(f.env, {}, completionTables()));
  EXPECT_EQ(f.out.str(),
            "usage: vorlik completion zsh|bash|fish\n"
            "\n"
            "  zsh    vorlik completion zsh  > \"${fpath[1]}/_vorlik\"\n"
            "  bash   vorlik completion bash > /usr/local/etc/bash_completion.d/vorlik\n"
            "  fish   vorlik completion fish > ~/.config/fish/completions/vorlik.fish\n"
            "\n"
            "The emitted script carries its own install notes at the top.\n");
  EXPECT_TRUE(f.http.requests.empty());
}

// Printing a script makes no request; app names are fetched only when the shell later runs the
// __apps call.
TEST(RunCompletionTest, PrintsEachScriptAsGenerated) {
  struct Case {
    std::string shell, want;
  };
  // The scripts themselves are checked line by line in ScriptsTest.
  const Case cases[] = {
      {"zsh", zshCompletion(completionTables())},
      {"bash", bashCompletion(completionTables())},
      {"fish", fishCompletion(completionTables())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shell);
    Fixture f;
    const std::vector<std::string> args{c.shell};
    EXPECT_FALSE(runCompletion(f.env, args, completionTables()));
    EXPECT_EQ(f.out.str(), c.want);
    EXPECT_TRUE(f.http.requests.empty());
  }
}

// Shell names match exactly, so "Zsh" is unknown. The name is echoed in double quotes with inner
// quotes backslash-escaped, even when empty. exitCodeFor gives 1 because no ExitCode is attached,
// and nothing goes to the output.
TEST(RunCompletionTest, UnknownShellIsAnError) {
  struct Case {
    std::string shell, want;
  };
  const Case cases[] = {
      {"powershell", "unknown shell \"powershell\" — try zsh, bash or fish"},
      {"Zsh", "unknown shell \"Zsh\" — try zsh, bash or fish"},
      {"a\"b", "unknown shell \"a\\\"b\" — try zsh, bash or fish"},
      {"", "unknown shell \"\" — try zsh, bash or fish"},
  };
  for (const auto& c : cases) {
    Fixture f;
    const std::vector<std::string> args{c.shell};
    auto err = runCompletion(f.env, args, completionTables());
    ASSERT_TRUE(err) << c.shell;
    EXPECT_EQ(err->text(), c.want);
    EXPECT_EQ(exitCodeFor(err), 1);
    EXPECT_EQ(f.out.str(), "");
  }
}

// One name per line, each ending in a newline, which the scripts take as one candidate per line.
TEST(RunCompletionTest, AppsPrintsOneNamePerLine) {
  Fixture f;
  f.http.answer = [](const HttpRequest&) -> Result<HttpResponse> {
    return HttpResponse{200, "OK", R"({"apps":[{"name":"web"},{"name":"worker"}]})"};
  };
  const std::vector<std::string> args{"__apps"};
  EXPECT_FALSE(runCompletion(f.env, args, completionTables()));
  EXPECT_EQ(f.out.str(), "web\nworker\n");
}

// A failed listing writes to neither stream and still returns no error, so completing while
// offline or signed out simply offers no app names.
TEST(RunCompletionTest, AppsPrintsNothingWhenTheListingFails) {
  Fixture f;
  f.http.answer = [](const HttpRequest&) -> Result<HttpResponse> {
    return std::unexpected(Error("connection refused"));
  };
  const std::vector<std::string> args{"__apps"};
  EXPECT_FALSE(runCompletion(f.env, args, completionTables()));
  EXPECT_EQ(f.out.str(), "");
  EXPECT_EQ(f.err.str(), "");
}

}  // namespace
}  // namespace vorlik::test
