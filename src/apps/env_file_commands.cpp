/*
 * Serves the env import, pull and diff words: runEnvFileWord reads the word's arguments through
 * readWordArgs, then hands them to runImport, runPull or runDiff. Import and diff share
 * compareWithApp, which loads and parses the dotenv text from a file or standard input, resolves
 * the app, fetches its environment and diffs the two. printDiff shows that diff by names alone.
 * Import sends one PATCH with the whole resulting environment, and only when something would
 * change; pull formats the app's environment and writes it with mode 0600; diff ends in an error
 * status whenever the file and the app differ.
 */
#include "apps/env_file_commands.h"

#include <errno.h>
#include <sys/stat.h>

#include <istream>
#include <ostream>
#include <vector>

#include "apps/app_commands.h"
#include "apps/env_file.h"
#include "core/client.h"
#include "core/exit_codes.h"
#include "core/terminal.h"
#include "util/fs.h"
#include "util/json.h"
#include "util/match.h"
#include "util/text.h"

namespace vorlik {
namespace {

// A dotenv file is small; a larger input is a mistake (a binary, a log), refused before parsing.
constexpr size_t kMaxFileBytes = size_t{64} << 20;

// What an env word was given: its file (or "-") and whether -prune was.
struct EnvFileArgs {
  // Set to ".env" when no file word was given, which only pull allows; "-" stands for standard
  // input.
  std::string file;
  bool prune = false;
};

// Only import accepts -prune. Any other word longer than one character that starts with '-' is an
// unknown flag, so a lone "-" is taken as the file. More than one file, or none where the word
// needs one, gives that word's usage line.
Result<EnvFileArgs> readWordArgs(std::string_view word, std::span<const std::string> args,
                                 bool takesPrune, bool fileOptional) {
  EnvFileArgs out;
  std::vector<std::string> files;
  for (const std::string& a : args) {
    if (takesPrune && (a == "-prune" || a == "--prune")) {
      out.prune = true;
    } else if (a.size() > 1 && a.starts_with('-')) {
      return errorf("env " + std::string(word) + ": unknown flag " + quote(a));
    } else {
      files.push_back(a);
    }
  }
  if (files.size() > 1 || (files.empty() && !fileOptional)) {
    std::string usage = word == "import" ? "import FILE|- [-prune]"
                        : word == "pull" ? "pull [FILE|-]"
                                         : "diff FILE|-";
    return errorf("usage: vorlik env " + usage);
  }
  out.file = files.empty() ? ".env" : files.front();
  return out;
}

// The file's path as given, relative to the working directory.
Result<std::string> filePath(Env& env, const std::string& file) {
  // An absolute path is used as given; a relative one is joined to the working directory and
  // cleaned, so failing to learn the working directory is an error only for relative names.
  if (file.starts_with('/')) {
    return file;
  }
  auto cwd = env.workingDirectory();
  if (!cwd) {
    return std::unexpected(cwd.error());
  }
  return cleanPath(*cwd + "/" + file);
}

// The text of FILE, or of standard input for "-".
Result<std::string> readInput(Env& env, const std::string& file) {
  std::string text;
  if (file == "-") {
    char chunk[65536];
    // The gcount check keeps the last short chunk, which read() reports as a failure. The size
    // check runs after each chunk, so oversized input is refused soon after the limit instead of
    // being read to its end.
    while (env.term.in.read(chunk, sizeof chunk) || env.term.in.gcount() > 0) {
      text.append(chunk, static_cast<size_t>(env.term.in.gcount()));
      if (text.size() > kMaxFileBytes) {
        return errorf("standard input is larger than 64 MB; not a dotenv file");
      }
    }
    return text;
  }
  auto path = filePath(env, file);
  if (!path) {
    return path;
  }
  // The whole file is read before its size is checked; a read failure is returned as it is.
  auto data = readFile(*path);
  if (data && data->size() > kMaxFileBytes) {
    return errorf(file + " is larger than 64 MB; not a dotenv file");
  }
  return data;
}

// The file read and parsed; a line it cannot read is an error naming the file and the line.
Result<DotenvFile> loadDotenv(Env& env, const std::string& file) {
  auto text = readInput(env, file);
  if (!text) {
    return std::unexpected(text.error());
  }
  auto parsed = parseDotenvFile(*text);
  if (!parsed) {
    // Names the source and says nothing was sent, since import stops here before any request.
    std::string name = file == "-" ? "standard input" : file;
    return errorf(name + ": " + parsed.error().text() + "; nothing was sent");
  }
  return parsed;
}

// The app's environment by name, empty when it has none.
Result<EnvMap> appEnv(Env& env, const std::string& app) {
  // An app without an environment counts as an empty map, so every variable in the file then shows
  // as added.
  auto vars = fetchAppEnv(env, app);
  if (!vars) {
    return std::unexpected(vars.error());
  }
  return vars->value_or(EnvMap{});
}

// Joins the names with ", ", passing each through shownOut; an empty list gives an empty string.
std::string namesOf(const Env& env, const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) {
    out += (out.empty() ? "" : ", ") + shownOut(env, n);
  }
  return out;
}

// The difference as names only, values never shown. `missingNote` says what happens to the
// app's names the file lacks.
void printDiff(Env& env, const EnvDiff& d, const DotenvFile& file, std::string_view missingNote) {
  // The count line covers all four groups, but only added, changed and app-only names are listed,
  // each line only when its group is non-empty.
  auto& out = env.term.out;
  out << d.added.size() << " added, " << d.changed.size() << " changed, " << d.unchanged.size()
      << " unchanged, " << d.missing.size() << " only on the app\n";
  if (!d.added.empty()) {
    out << "  added:   " << namesOf(env, d.added) << "\n";
  }
  if (!d.changed.empty()) {
    out << "  changed: " << namesOf(env, d.changed) << "\n";
  }
  if (!d.missing.empty()) {
    out << "  only on the app (" << missingNote << "): " << namesOf(env, d.missing) << "\n";
  }
  if (!file.repeated.empty()) {
    out << "  given more than once, the last value counts: " << namesOf(env, file.repeated) << "\n";
  }
}

// A dotenv file read and compared with the resolved app's environment.
struct Compared {
  DotenvFile file;
  std::string app;
  EnvMap current;
  EnvDiff diff;
};

// The file is parsed before the app is resolved or fetched, so a malformed file fails without any
// network call.
Result<Compared> compareWithApp(Env& env, const std::string& path) {
  auto file = loadDotenv(env, path);
  if (!file) {
    return std::unexpected(file.error());
  }
  auto app = resolveApp(env);
  if (!app) {
    return std::unexpected(app.error());
  }
  auto current = appEnv(env, *app);
  if (!current) {
    return std::unexpected(current.error());
  }
  EnvDiff diff = diffEnv(*current, file->vars);
  return Compared{std::move(*file), std::move(*app), std::move(*current), std::move(diff)};
}

Status runImport(Env& env, const EnvFileArgs& a) {
  auto c = compareWithApp(env, a.file);
  if (!c) {
    return c.error();
  }
  const EnvDiff& d = c->diff;
  // Pruning counts only when -prune was given and the app holds names the file lacks; otherwise
  // -prune neither asks nor sends.
  bool pruning = a.prune && !d.missing.empty();
  bool changes = !d.added.empty() || !d.changed.empty() || pruning;
  if (!env.options.jsonOutput) {
    printDiff(env, d, c->file, a.prune ? "removed" : "kept; -prune removes them");
  }
  // The question comes after the diff is printed, so the names that would go are on screen; a
  // refusal stops before the PATCH.
  if (pruning && !confirmDestroy(env, "Remove " + std::to_string(d.missing.size()) +
                                          " variable(s) the file does not hold from the app?")) {
    return Error("not confirmed: nothing was sent (pass -y to remove them)");
  }
  if (changes) {
    auto path = appPath(c->app);
    if (!path) {
      return path.error();
    }
    // The body holds the complete environment, not just the changes. With app {A=1,B=2} and file
    // {A=3,C=4}, it is {A=3,B=2,C=4}, or {A=3,C=4} with -prune.
    Json body = {{"env", importedEnv(c->current, c->file.vars, a.prune)}};
    if (auto patched = call(env, "PATCH", *path, &body); patched.error) {
      return patched.error;
    }
  }
  // In JSON mode the diff is printed only here, after the send, with pruned and sent added.
  if (env.options.jsonOutput) {
    Json doc = envDiffJson(d, c->file);
    doc["pruned"] = pruning;
    doc["sent"] = changes;
    env.term.out << encodeJson(doc, true) << "\n";
  } else if (changes) {
    env.term.out << "Run `vorlik redeploy` to roll the change out.\n";
  } else {
    env.term.out << "Nothing to change.\n";
  }
  return std::nullopt;
}

Status runPull(Env& env, const EnvFileArgs& a) {
  auto app = resolveApp(env);
  if (!app) {
    return app.error();
  }
  auto vars = appEnv(env, *app);
  if (!vars) {
    return vars.error();
  }
  auto text = formatDotenvFile(*vars);
  if (!text) {
    return text.error();
  }
  // Standard output gets the text with no existence check or confirmation.
  if (a.file == "-") {
    env.term.out << *text;
    return std::nullopt;
  }
  auto path = filePath(env, a.file);
  if (!path) {
    return path.error();
  }
  struct stat st {};
  // lstat looks at the path itself, so a symbolic link there also counts as existing; only a
  // regular file has its mode tightened below.
  if (::lstat(path->c_str(), &st) == 0) {
    // Without -y and with no terminal to ask, an existing file is never replaced.
    if (!env.options.assumeYes && !interactive(env)) {
      return Error(a.file + " exists: pass -y to replace it");
    }
    if (!confirmDestroy(env, "Replace " + a.file + "?")) {
      return Error(a.file + " was not replaced");
    }
    // The values are secrets: a file someone left readable by others is closed first, as the
    // replacement keeps the mode it finds.
    if (S_ISREG(st.st_mode) && (st.st_mode & 077) != 0 && ::chmod(path->c_str(), 0600) != 0) {
      return Error(osErrorText("chmod", *path, errno));
    }
  }
  if (auto err = writeFileAtomic(*path, *text, 0600)) {
    return err;
  }
  env.term.out << "Wrote " << vars->size() << " variable(s) to " << shownOut(env, a.file) << "\n";
  return std::nullopt;
}

Status runDiff(Env& env, const EnvFileArgs& a) {
  auto c = compareWithApp(env, a.file);
  if (!c) {
    return c.error();
  }
  const EnvDiff& d = c->diff;
  // JSON output adds a same field; text output lists the app-only names as not in the file.
  if (env.options.jsonOutput) {
    Json doc = envDiffJson(d, c->file);
    doc["same"] = d.same();
    env.term.out << encodeJson(doc, true) << "\n";
  } else {
    printDiff(env, d, c->file, "not in the file");
  }
  // For a CI gate: the status alone tells whether they differ.
  return d.same() ? Status{} : Status{Error::of(errShown)};
}

}  // namespace

// Returns nothing for any first word other than import, pull or diff, so the caller can handle it
// as another env subcommand. Only import takes -prune, and only pull may leave out its file.
std::optional<Status> runEnvFileWord(Env& env, std::span<const std::string> args) {
  if (args.empty()) {
    return std::nullopt;
  }
  const std::string& word = args.front();
  if (word != "import" && word != "pull" && word != "diff") {
    return std::nullopt;
  }
  auto a = readWordArgs(word, args.subspan(1), word == "import", word == "pull");
  if (!a) {
    return Status{a.error()};
  }
  if (word == "import") {
    return runImport(env, *a);
  }
  if (word == "pull") {
    return runPull(env, *a);
  }
  return runDiff(env, *a);
}

}  // namespace vorlik
