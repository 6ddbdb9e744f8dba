/*
 * Translates between the devplane and the Docker Engine's HTTP API with pure functions. Some build
 * request pieces: image tags, label filters, container create bodies and environment entries.
 * Others read answers: streamed build output, image and container inspections, multiplexed log
 * frames and timestamps. Only BuildStream keeps state, buffering partial objects in pending_ and
 * partial text lines in text_ across feed calls until finish flushes both. parseEngineTime serves
 * both containerViewOf and logLines, so their times share one millisecond scale that mergeByTime
 * orders on.
 */
#include "devplane/docker_text.h"

#include <time.h>

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "util/text.h"
#include "util/url.h"

namespace vorlik::devplane {

std::string dockerTag(std::string_view dataDir, std::string_view slug, int64_t number) {
  // FNV-1a: the same folder gives the same tag in every run.
  uint32_t h = 2166136261u;
  for (char c : dataDir) {
    h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  }
  char hex[9];
  // Eight zero-padded hex digits of the 32-bit hash give the tag prefix a fixed width; hex holds
  // them plus the terminator.
  std::snprintf(hex, sizeof hex, "%08x", h);
  return "vdp-" + std::string(hex) + "/" + std::string(slug) + ":" + std::to_string(number);
}

std::string labelFilter(const std::vector<std::string>& labels) {
  Json filter;
  // The filter serializes as {"label":[...]} and is then escaped for use as a URL query value.
  filter["label"] = labels;
  return queryEscape(filter.dump());
}

std::string containerCreateBody(const ContainerPlan& plan) {
  // Shared by ExposedPorts and PortBindings so the two keys match; port 8080 gives "8080/tcp".
  std::string port = std::to_string(plan.port) + "/tcp";
  Json env = plan.env;
  // PORT is appended after the plan's own entries so the app learns which port to listen on.
  env.push_back("PORT=" + std::to_string(plan.port));
  Json body;
  body["Image"] = plan.image;
  body["Env"] = env;
  body["ExposedPorts"][port] = Json::object();
  body["Labels"] = {{kLabelData, plan.dataDir},
                    {kLabelApp, plan.appId},
                    {kLabelDeployment, plan.deploymentId},
                    {kLabelReplica, plan.replica}};
  Json host;
  // An empty HostPort lets the Engine pick a free host port, which containerViewOf later reads
  // back from NetworkSettings.
  host["PortBindings"][port] = Json::array({{{"HostIp", "127.0.0.1"}, {"HostPort", ""}}});
  host["Memory"] = plan.memory;
  // NanoCpus counts billionths of a CPU: cpus = 1.5 gives 1500000000.
  host["NanoCpus"] = static_cast<int64_t>(plan.cpus * 1e9);
  host["RestartPolicy"] = {{"Name", "unless-stopped"}};
  host["Privileged"] = false;
  host["SecurityOpt"] = Json::array({"no-new-privileges"});
  host["Binds"] = Json::array();
  host["Mounts"] = Json::array();
  body["HostConfig"] = host;
  return body.dump();
}

std::vector<std::string> envEntries(const std::string& env, const std::string& secrets) {
  Json merged = Json::object();
  // env is merged first and secrets second, so a key present in both ends with the secret's value;
  // text that is not a JSON object is skipped rather than failing the call.
  for (const std::string* text : {&env, &secrets}) {
    auto parsed = parseJson(*text);
    if (!parsed || !parsed->is_object()) {
      continue;
    }
    for (const auto& [k, v] : parsed->items()) {
      merged[k] = v;
    }
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : merged.items()) {
    // E.g. {"A":"x","N":3} gives "A=x" and "N=3".
    out.push_back(k + "=" + (v.is_string() ? v.get<std::string>() : v.dump()));
  }
  return out;
}

void BuildStream::take(const Json& message, std::vector<std::string>& out) {
  if (!message.is_object()) {
    return;
  }
  // An error message both records the failure for error() and enters the log text, so the build
  // log shows it; a later error replaces an earlier one.
  if (message.contains("error")) {
    std::string text = message["error"].is_string() ? message["error"].get<std::string>() : "";
    error_ = text;
    text_ += text + "\n";
  } else if (message.contains("stream") && message["stream"].is_string()) {
    text_ += message["stream"].get<std::string>();
  } else if (message.contains("status") && message["status"].is_string()) {
    std::string id = message.value("id", "");
    // Progress messages carry no line break of their own, so one is added, led by the layer id
    // when present: "abc: Downloading".
    text_ += (id.empty() ? "" : id + ": ") + message["status"].get<std::string>() + "\n";
  }
  // Only complete lines are emitted; stream text without a trailing break waits in text_ for a
  // later message or finish.
  for (size_t nl = text_.find('\n'); nl != std::string::npos; nl = text_.find('\n')) {
    out.push_back(text_.substr(0, nl));
    text_.erase(0, nl + 1);
  }
}

std::vector<std::string> BuildStream::feed(std::string_view bytes) {
  pending_.append(bytes);
  std::vector<std::string> out;
  // The Engine ends each object with a line break; an object never holds a raw one.
  for (size_t nl = pending_.find('\n'); nl != std::string::npos; nl = pending_.find('\n')) {
    std::string object = pending_.substr(0, nl);
    pending_.erase(0, nl + 1);
    // Lines that do not parse as JSON, blank ones included, are dropped silently.
    if (auto parsed = parseJson(trimSpace(object))) {
      take(*parsed, out);
    }
  }
  return out;
}

std::vector<std::string> BuildStream::finish() {
  // The added break completes a last object that lacked one; leftover text_ then goes out as a
  // final line even without its break.
  std::vector<std::string> out = feed("\n");
  if (!text_.empty()) {
    out.push_back(text_);
    text_.clear();
  }
  return out;
}

int64_t exposedPortOf(const Json& image) {
  if (!image.is_object() || !image.contains("Config") || !image["Config"].is_object()) {
    return 0;
  }
  const Json& config = image["Config"];
  if (!config.contains("ExposedPorts") || !config["ExposedPorts"].is_object()) {
    return 0;
  }
  // Keys look like "8080/tcp"; the lowest positive TCP port wins, so "9000/tcp", "8080/tcp" and
  // "53/udp" give 8080.
  int64_t lowest = 0;
  for (const auto& [key, v] : config["ExposedPorts"].items()) {
    int64_t port = 0;
    auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), port);
    if (ec == std::errc() && std::string_view(end) == "/tcp" && port > 0 &&
        (lowest == 0 || port < lowest)) {
      lowest = port;
    }
  }
  return lowest;
}

std::optional<int64_t> parseEngineTime(std::string_view text) {
  tm t{};
  int consumed = 0;
  // The first 19 characters must be exactly YYYY-MM-DDTHH:MM:SS; %n confirms the whole head was
  // consumed, rejecting fields written with fewer digits.
  std::string head(text.substr(0, std::min<size_t>(text.size(), 19)));
  if (head.size() != 19 ||
      std::sscanf(head.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &t.tm_year, &t.tm_mon, &t.tm_mday,
                  &t.tm_hour, &t.tm_min, &t.tm_sec, &consumed) != 6 ||
      consumed != 19) {
    return std::nullopt;
  }
  t.tm_year -= 1900;
  t.tm_mon -= 1;
  // timegm reads the broken-down fields as UTC.
  int64_t ms = static_cast<int64_t>(timegm(&t)) * 1000;
  std::string_view rest = text.substr(19);
  if (rest.starts_with(".")) {
    size_t digits = rest.find_first_not_of("0123456789", 1);
    // Only the first three fractional digits count, padded with zeros: ".5Z" gives 500 ms and
    // ".123456789Z" gives 123.
    std::string frac(rest.substr(1, std::min<size_t>(3, digits - 1)));
    frac.resize(3, '0');
    ms += std::stoi(frac);
    rest = rest.substr(digits == std::string_view::npos ? rest.size() : digits);
  }
  // Only times ending in Z are accepted; an offset such as +01:00 gives nullopt.
  return rest == "Z" ? std::optional<int64_t>(ms) : std::nullopt;
}

std::vector<OutputLine> logLines(std::string_view frames, const std::string& replica) {
  std::string text;
  // Each frame: the stream (1 stdout, 2 stderr), three zero bytes, the length (big-endian).
  while (frames.size() >= 8) {
    auto byte = [&](size_t i) {
      return static_cast<uint32_t>(static_cast<unsigned char>(frames[i]));
    };
    uint32_t size = byte(4) << 24 | byte(5) << 16 | byte(6) << 8 | byte(7);
    // A frame cut short by the end of the answer contributes what is present; fewer than 8
    // remaining bytes end the loop.
    size_t take = std::min<size_t>(size, frames.size() - 8);
    text.append(frames.substr(8, take));
    frames.remove_prefix(8 + take);
  }
  std::vector<OutputLine> out;
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    size_t space = line.find(' ');
    // Each line starts with the Engine's timestamp and a space; lines without a readable time are
    // skipped, and a last line lacking its break is still parsed.
    auto at = parseEngineTime(line.substr(0, space));
    if (!at || space == std::string_view::npos) {
      continue;
    }
    out.push_back({.at = *at, .line = "[" + replica + "] " + visibleText(line.substr(space + 1))});
  }
  return out;
}

ContainerView containerViewOf(const Json& c) {
  ContainerView v;
  v.id = c.value("Id", "");
  if (c.contains("Config") && c["Config"].is_object() && c["Config"].contains("Labels") &&
      c["Config"]["Labels"].is_object()) {
    const Json& labels = c["Config"]["Labels"];
    v.appId = labels.value(kLabelApp, "");
    v.deploymentId = labels.value(kLabelDeployment, "");
    v.replica = labels.value(kLabelReplica, "");
  }
  if (c.contains("State") && c["State"].is_object()) {
    v.state = c["State"].value("Status", "");
    // A missing or unreadable start time becomes 0.
    v.startedAt = parseEngineTime(c["State"].value("StartedAt", "")).value_or(0);
  }
  v.restarts = c.value("RestartCount", int64_t{0});
  if (c.contains("NetworkSettings") && c["NetworkSettings"].is_object() &&
      c["NetworkSettings"].contains("Ports") && c["NetworkSettings"]["Ports"].is_object()) {
    for (const auto& [key, bindings] : c["NetworkSettings"]["Ports"].items()) {
      if (!bindings.is_array()) {
        continue;
      }
      for (const Json& b : bindings) {
        std::string port = b.is_object() ? b.value("HostPort", "") : "";
        // Only a loopback binding yields the host port, matching what containerCreateBody
        // requests; a later match overwrites an earlier one, and a non-numeric port leaves
        // hostPort unchanged.
        if (b.is_object() && b.value("HostIp", "") == "127.0.0.1") {
          std::from_chars(port.data(), port.data() + port.size(), v.hostPort);
        }
      }
    }
  }
  return v;
}

std::vector<OutputLine> mergeByTime(std::vector<OutputLine> a, std::vector<OutputLine> b,
                                    size_t keep) {
  std::vector<OutputLine> out;
  out.reserve(a.size() + b.size());
  // std::merge needs each input already ordered by time and keeps a's line before b's on equal
  // times.
  std::merge(std::make_move_iterator(a.begin()), std::make_move_iterator(a.end()),
             std::make_move_iterator(b.begin()), std::make_move_iterator(b.end()),
             std::back_inserter(out),
             [](const OutputLine& x, const OutputLine& y) { return x.at < y.at; });
  if (out.size() > keep) {
    // The oldest lines are dropped: 5 lines with keep 3 leave the newest 3.
    out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(keep));
  }
  return out;
}

}  // namespace vorlik::devplane
