/*
 * Assembles the tool list a server offers and the instructions that describe it. vorlikTools
 * appends the run, app and resource groups in that fixed order. selectTools narrows that list to
 * the names asked for and, when asked, to the read-only tools. serverInstructions words its text
 * only from the tools it is given.
 */
#include "mcp/tools.h"

#include <algorithm>
#include <utility>

#include "mcp/tool_kit.h"

namespace vorlik {

// A refusal goes first, so an agent reads it before anything else. The rest depends on the tools
// passed in: read-only names are listed joined by ", ", the deploy sentence appears only when a
// tool is named "deploy", and the confirm and reveal wording appears when any tool is not
// read-only.
std::string serverInstructions(std::span<const ToolDef> offered, std::string_view refusal) {
  std::string out;
  if (!refusal.empty()) {
    out += "This build must not act: " + std::string(refusal) +
           " Every tool call fails until it is upgraded.\n\n";
  }
  out += "Deploys and runs apps on the vorlik platform as the signed-in account.";
  std::string reads;
  bool deploys = false;
  bool writes = false;
  for (const ToolDef& t : offered) {
    if (t.readOnly) {
      reads += (reads.empty() ? "" : ", ") + t.name;
    } else {
      writes = true;
    }
    deploys = deploys || t.name == "deploy";
  }
  if (!reads.empty()) {
    out += " Read tools (" + reads + ") change nothing.";
  }
  if (deploys) {
    out +=
        " deploy builds a project folder and waits until the app is confirmed live; with wait: "
        "false it answers once the build is accepted, and deploy_status follows the run.";
  }
  if (writes) {
    out += " Tools that remove or scale to zero need confirm: true and send nothing without it.";
  }
  out +=
      " Folders (`path`) must lie in the workspace; every result names the folder and app it "
      "acted on. Each app's recent container output and last build log can also be read as "
      "resources (resources/templates/list). Secret values are shown as \"***\"";
  out += writes ? " unless a changing tool is called with reveal: true." : ".";
  return out;
}

std::vector<ToolDef> vorlikTools(const ToolHost& host) {
  std::vector<ToolDef> tools;
  addRunTools(tools, host);
  addAppTools(tools, host);
  addResourceTools(tools, host);
  return tools;
}

Result<std::vector<ToolDef>> selectTools(std::vector<ToolDef> tools, bool readOnly,
                                         std::span<const std::string> names) {
  // Names are checked against the full list before any filtering, so a mistyped name is reported
  // along with every known tool.
  for (const std::string& n : names) {
    if (std::none_of(tools.begin(), tools.end(), [&](const ToolDef& d) { return d.name == n; })) {
      std::string known;
      for (const ToolDef& d : tools) {
        known += (known.empty() ? "" : ", ") + d.name;
      }
      return errorf("unknown tool " + n + " (tools: " + known + ")");
    }
  }
  std::string refused;
  // An empty `names` counts every tool as named. A writing tool removed only because of readOnly,
  // while `names` asks for it, is collected into `refused`. With no names given, readOnly drops
  // writing tools without error.
  std::erase_if(tools, [&](const ToolDef& d) {
    bool named = names.empty() || std::find(names.begin(), names.end(), d.name) != names.end();
    if (named && !names.empty() && readOnly && !d.readOnly) {
      refused += (refused.empty() ? "" : ", ") + d.name;
    }
    return !named || (readOnly && !d.readOnly);
  });
  // A tool asked for by name and taken away again would leave the agent without it unawares.
  if (!refused.empty()) {
    // For example, names {"deploy"} with readOnly set gives "-read-only leaves out deploy, which
    // -tools names".
    return errorf("-read-only leaves out " + refused + ", which -tools names");
  }
  return tools;
}

}  // namespace vorlik
