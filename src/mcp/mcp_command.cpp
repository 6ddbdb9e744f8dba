#include "mcp/mcp_command.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ostream>
#include <thread>

#include "core/command_flags.h"
#include "core/config.h"
#include "core/exit_codes.h"
#include "core/version.h"
#include "mcp/app_resources.h"
#include "mcp/client_config.h"
#include "mcp/jsonrpc.h"
#include "mcp/server.h"
#include "mcp/tools.h"
#include "mcp/workspace.h"
#include "update/update_check.h"
#include "util/flags.h"
#include "util/text.h"

namespace vorlik {
namespace {

// Replaces every occurrence of the token: it must never travel, whatever an answer echoes.
std::string scrubbed(std::string line, const std::string& token) {
  if (token.size() < 8) {
    return line;
  }
  for (size_t at = line.find(token); at != std::string::npos; at = line.find(token, at)) {
    line.replace(at, token.size(), "***");
  }
  return line;
}

std::vector<std::string> toolNames(const std::string& list) {
  std::vector<std::string> names;
  for (std::string& n : split(list, ',')) {
    std::string t = trimSpace(n);
    if (!t.empty()) {
      names.push_back(t);
    }
  }
  return names;
}

// Reads standard input until it ends or SIGTERM arrives, handing each line to the server; true
// when the input ended.
bool serve(McpServer& server, int signalFd) {
  LineReader reader;
  std::vector<LineReader::Item> items;
  std::string buf(size_t{1} << 16, '\0');
  for (;;) {
    pollfd fds[2] = {{.fd = STDIN_FILENO, .events = POLLIN, .revents = 0},
                     {.fd = signalFd, .events = POLLIN, .revents = 0}};
    if (::poll(fds, signalFd >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    if (signalFd >= 0 && (fds[1].revents & POLLIN) != 0) {
      return false;
    }
    if (fds[0].revents == 0) {
      continue;
    }
    ssize_t n = ::read(STDIN_FILENO, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      if (auto last = reader.finish()) {
        items.push_back(std::move(*last));
      }
    } else {
      reader.feed(std::string_view(buf.data(), static_cast<size_t>(n)), items);
    }
    for (LineReader::Item& item : items) {
      if (item.tooLong) {
        server.handleTooLong();
      } else {
        server.handleLine(item.line);
      }
    }
    items.clear();
    if (n <= 0) {
      return true;
    }
  }
}

// SIGTERM is taken as input: blocked, before any thread exists, and read from the descriptor
// returned, beside standard input. A reader that went away ends the server through a failed
// write, not a signal.
int takeSignals() {
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  return ::signalfd(-1, &term, SFD_CLOEXEC);
}

// Serves the offered tools and resources on standard input and output until input ends or
// SIGTERM arrives; never returns.
[[noreturn]] void serveTools(Env& env, std::vector<ToolDef> offered, McpResources resources,
                             const std::string& refusal, std::shared_ptr<Workspace> workspace,
                             std::shared_ptr<DeployRuns> runs) {
  int signalFd = takeSignals();
  std::string token;
  if (auto cfg = loadGlobalConfig(env)) {
    token = cfg->Token;
  }
  if (env.term.stdinIsTerminal) {
    env.term.err << "vorlik mcp speaks the Model Context Protocol on stdin/stdout; add it to an "
                    "agent with `vorlik mcp install -client NAME`.\n";
  }
  std::ostream& out = env.term.out;
  std::string instructions = serverInstructions(offered, refusal);
  McpServer server(McpServer::Options{
      .tools = std::move(offered),
      .name = "vorlik",
      .version = version,
      .instructions = std::move(instructions),
      .send =
          [&out, token](const std::string& line) {
            out << scrubbed(line, token) << '\n';
            out.flush();
            if (!out) {
              // Nobody reads the answers any more.
              std::_Exit(0);
            }
          },
      .maxWorkers = 4,
      .refusal = refusal,
      .refusalCode = 6,
      .onRoots = [workspace](const std::vector<std::string>& uris) { workspace->setRoots(uris); },
      .resources = std::move(resources),
  });
  if (serve(server, signalFd)) {
    // Input that ended (requests piped from a file) still gets the answers of its calls; a
    // SIGTERM meanwhile abandons them.
    std::thread([&server, &out, runs] {
      server.drain();
      // The runs started without waiting end with the server.
      runs->stop();
      out.flush();
      std::_Exit(0);
    }).detach();
    pollfd fd{.fd = signalFd, .events = POLLIN, .revents = 0};
    while (signalFd >= 0 && ::poll(&fd, 1, -1) < 0 && errno == EINTR) {
    }
    if (signalFd < 0) {
      server.drain();
    }
  }
  // Calls still in flight are abandoned: nothing waits for them. Runs started without waiting
  // are cancelled, and their threads end before the process does.
  runs->stop();
  out.flush();
  std::_Exit(0);
}

}  // namespace

std::string mcpHelpText() {
  return "Usage: vorlik mcp [-read-only] [-tools a,b,c]\n"
         "       vorlik mcp install [-client NAME] [-config PATH] [-project-scope] "
         "[-read-only] [-print]\n"
         "       vorlik mcp remove -client NAME [-config PATH] [-project-scope]\n"
         "\n"
         "Serves the Model Context Protocol on standard input and output, so a coding agent\n"
         "can deploy and inspect apps through tools. -app, -project and VORLIK_ACCOUNT are\n"
         "every call's defaults; a call's own app, path or project beats them.\n"
         "\n"
         "  -read-only      offer only the tools that change nothing\n"
         "  -tools a,b,c    offer only these tools\n"
         "  install         add this server to an agent's configuration; without -client,\n"
         "                  list the agents found here and what each would get\n"
         "  remove          take it out again\n"
         "  -client NAME    cursor, vscode, claude-code, codex, gemini, windsurf or zed\n"
         "  -project-scope  gemini: the project's .gemini/settings.json, not the user's\n"
         "  -print          print the entry instead of writing it\n"
         "\n"
         "Comments in the file are kept; a file that is not valid JSON or TOML is left as it\n"
         "is. vscode and claude-code files belong to the project in the working folder.\n";
}

Status runMcp(Env& env, std::span<const std::string> args) {
  for (const std::string& a : args) {
    if (a == "-h" || a == "-help" || a == "--help") {
      env.term.out << mcpHelpText();
      return std::nullopt;
    }
  }
  if (!args.empty() && (args[0] == "install" || args[0] == "remove")) {
    // Editing an agent's files is a command like any other: an out-of-date build refuses it.
    if (auto refused = enforceLatest(env)) {
      return Error::coded(*refused, Error::of(errShown));
    }
    return runMcpClientConfig(env, args[0], args.subspan(1));
  }
  FlagSet flags("mcp");
  bool& readOnly = flags.boolFlag("read-only", false, "Offer only the read-only tools");
  std::string& only = flags.stringFlag("tools", "", "Offer only these tools (comma-separated)");
  auto goOn = parseCommandFlags(env, flags, args);
  if (!goOn || !*goOn) {
    return goOn ? Status{} : Status{goOn.error()};
  }
  if (!flags.rest().empty()) {
    return Error("mcp: unexpected argument " + flags.rest().front());
  }
  auto start = env.workingDirectory();
  ToolHost host{.http = env.http,
                .getenv = env.getenv,
                .workingDirectory = env.workingDirectory,
                .hostName = env.hostName,
                .randomBytes = env.randomBytes,
                .defaults = env.options,
                .workspace = std::make_shared<Workspace>(start ? realPath(*start) : "")};
  auto tools = selectTools(vorlikTools(host), readOnly, toolNames(only));
  if (!tools) {
    return Error("mcp: " + tools.error().text());
  }
  // An out-of-date build still answers, so the agent hears why nothing runs; a server that did
  // not start would only break the agent's configuration.
  std::string refusal;
  if (auto latest = outdatedBy(env, version)) {
    refusal = "vorlik " + std::string(version) + " is out of date — " + *latest +
              " is available; upgrade with `" + upgradeCommand(env, runningExecutable()) +
              "`, then restart this server.";
  }
  serveTools(env, std::move(*tools), appResources(host), refusal, host.workspace, host.runs);
}

}  // namespace vorlik
