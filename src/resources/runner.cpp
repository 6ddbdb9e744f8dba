/*
 * Turns the words of a resource command into API requests and prints the answers. runResource
 * picks a generic verb or one of the row's actions, and verbCall or actionCall builds a
 * ResourceCall from it. parseFields builds the JSON body from key=value words, a JSON file or
 * standard input, and sendResourceCall sends the request through the client. runRawAPI skips the
 * catalogue, sends a method and path as typed, and turns only a status of 400 or more into an
 * error.
 */
#include "resources/runner.h"

#include <sys/stat.h>

#include <charconv>
#include <istream>
#include <iterator>
#include <ostream>

#include "core/client.h"
#include "core/printing.h"
#include "core/terminal.h"
#include "util/fs.h"
#include "util/text.h"
#include "util/url.h"

namespace vorlik {
namespace {

// The generic verb `w` spells, with its aliases.
std::optional<Verb> genericVerb(std::string_view w) {
  // These are the words accepted for each generic verb; runResource tries them before the row's
  // actions, so an action spelled like one of them would never run.
  if (w == "list" || w == "ls") {
    return Verb::List;
  }
  if (w == "get" || w == "show") {
    return Verb::Get;
  }
  if (w == "create" || w == "new" || w == "add") {
    return Verb::Create;
  }
  if (w == "update" || w == "set" || w == "patch") {
    return Verb::Update;
  }
  if (w == "delete" || w == "rm" || w == "destroy") {
    return Verb::Delete;
  }
  return std::nullopt;
}

std::string str(std::string_view s) {
  return std::string(s);
}

// The parser's own words, without its exception prefix.
std::string jsonErrorText(const std::string& what) {
  // Keeps the text after the first "] ", the end of the parser's bracketed prefix; a message
  // without one is returned whole.
  auto close = what.find("] ");
  return close == std::string::npos ? what : what.substr(close + 2);
}

Result<Json> parseBodyObject(std::string_view text) {
  // Refused before parsing, as answers are: encoding a deeper value would take a deep stack.
  if (nestedTooDeep(text)) {
    return std::unexpected(
        wrap("parse JSON body",
             Error("nested deeper than " + std::to_string(kMaxJsonDepth) + " levels")));
  }
  try {
    Json v = Json::parse(text);
    // Valid JSON that is not an object, such as [1,2] or 5, is refused, because the fields must
    // form an object.
    if (!v.is_object()) {
      return std::unexpected(wrap("parse JSON body", Error(jsonTypeError(v, "an object"))));
    }
    return v;
  } catch (const Json::exception& e) {
    return std::unexpected(wrap("parse JSON body", Error(jsonErrorText(e.what()))));
  }
}

// Largest request body taken from a file or standard input.
constexpr size_t kMaxBodyBytes = size_t{64} << 20;

Error bodyTooLarge(const std::string& source) {
  return Error(source + ": the request body is larger than " + std::to_string(kMaxBodyBytes >> 20) +
               " MB");
}

// All of standard input, up to the body limit: an endless stream is refused, not hoarded.
Result<std::string> readBodyFromInput(std::istream& in) {
  std::string data;
  char chunk[65536];
  // read() fails on the last short chunk, but gcount() still holds its bytes, so the loop runs
  // once more for them and then stops at end of input.
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    // The test is written as a subtraction so the sum cannot overflow; data never exceeds the
    // limit, so the difference is never negative.
    if (static_cast<size_t>(in.gcount()) > kMaxBodyBytes - data.size()) {
      return std::unexpected(bodyTooLarge("standard input"));
    }
    data.append(chunk, static_cast<size_t>(in.gcount()));
  }
  return data;
}

// A file named by @path, refused up front when it is larger than the body limit.
Result<std::string> readBodyFromFile(const std::string& path) {
  struct stat st {};
  // Only regular files are sized up front; a pipe or device is checked after reading instead. A
  // failed stat is left for readFile to report.
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<uintmax_t>(st.st_size) > kMaxBodyBytes) {
    return std::unexpected(bodyTooLarge(path));
  }
  auto data = readFile(path);
  if (data && data->size() > kMaxBodyBytes) {
    return std::unexpected(bodyTooLarge(path));
  }
  return data;
}

}  // namespace

// The item path is the kind's path, a slash, and whatever pathSegment makes of id; an id it
// rejects fails the whole call.
Result<std::string> resourceItemPath(const Resource& row, const std::string& id) {
  auto seg = pathSegment(id);
  if (!seg) {
    return std::unexpected(seg.error());
  }
  return str(row.path) + "/" + *seg;
}

Result<ResourceCall> verbCall(const Resource& row, Verb v, const std::string& id) {
  // List and create act on the collection, so id is ignored: apps gives GET or POST /api/v1/apps,
  // and only create sends fields.
  if (v == Verb::List || v == Verb::Create) {
    return ResourceCall{.method = v == Verb::List ? "GET" : "POST",
                        .path = str(row.path),
                        .takesFields = v == Verb::Create};
  }
  auto item = resourceItemPath(row, id);
  if (!item) {
    return std::unexpected(item.error());
  }
  // Get, update and delete act on one item; only update, sent as PATCH, carries fields.
  std::string method = v == Verb::Get ? "GET" : v == Verb::Update ? "PATCH" : "DELETE";
  return ResourceCall{.method = method, .path = *item, .takesFields = v == Verb::Update};
}

Result<ResourceCall> actionCall(const Resource& row, const Action& a, const std::string& id) {
  auto item = resourceItemPath(row, id);
  if (!item) {
    return std::unexpected(item.error());
  }
  // The action suffix follows the item path: droplet snapshot on id 7 becomes POST
  // /api/v1/droplets/7/snapshots with fields, provided pathSegment leaves 7 as it is.
  return ResourceCall{
      .method = str(a.method), .path = *item + str(a.path), .takesFields = a.takesFields};
}

Result<std::string> sendResourceCall(Env& env, const ResourceCall& c, const Json* fields) {
  // Fields passed with a call that takes none are dropped here and never sent.
  CallResult r = call(env, c.method, c.path, c.takesFields ? fields : nullptr);
  if (r.error) {
    return std::unexpected(*r.error);
  }
  return std::move(r.body);
}

Result<RawAnswer> sendRaw(Env& env, const RawRequest& r) {
  auto ctx = contextConfig(env);
  if (!ctx) {
    return std::unexpected(ctx.error());
  }
  // The answer comes back whatever its status; judging it is left to rawAnswerError.
  auto resp = apiRequest(env, *ctx, r.method, r.path, r.body);
  if (!resp) {
    return std::unexpected(resp.error());
  }
  return RawAnswer{.status = resp->status, .body = std::move(resp->body)};
}

Status rawAnswerError(const RawRequest& r, const RawAnswer& a) {
  if (a.status < 400) {
    return std::nullopt;
  }
  return Error(r.method + " " + r.path + ": " + apiError(a.body, a.status));
}

namespace {

// Sends `c` (with `fields` when it takes them) and prints the answer as `row` lists its kind.
Status sendAndPrint(Env& env, const ResourceCall& c, const Json* fields, std::string_view listKey,
                    std::span<const std::string_view> columns) {
  auto answer = sendResourceCall(env, c, fields);
  if (!answer) {
    return answer.error();
  }
  printResult(env, *answer, listKey, columns);
  return std::nullopt;
}

// Sends generic verb `v` of `row` on item `id`, its fields read from `fieldArgs` when it takes
// them, and prints the answer.
Status sendVerb(Env& env, const Resource& row, Verb v, const std::string& id,
                std::span<const std::string> fieldArgs) {
  auto c = verbCall(row, v, id);
  if (!c) {
    return c.error();
  }
  if (!c->takesFields) {
    return sendAndPrint(env, *c, nullptr, row.listKey, row.columns);
  }
  auto body = parseFields(env, fieldArgs);
  if (!body) {
    return body.error();
  }
  return sendAndPrint(env, *c, &*body, row.listKey, row.columns);
}

}  // namespace

Json coerce(std::string_view text) {
  if (text == "true") {
    return true;
  }
  if (text == "false") {
    return false;
  }
  if (text == "null") {
    return nullptr;
  }
  if (!text.empty()) {
    // Integers are an optional sign followed by digits only. from_chars accepts no leading '+', so
    // the sign is cut off and a '-' put back: "+7" gives 7, "-12" gives -12, "007" gives 7.
    std::string_view digits = text;
    bool negative = false;
    if (digits.front() == '+' || digits.front() == '-') {
      negative = digits.front() == '-';
      digits.remove_prefix(1);
    }
    bool allDigits = !digits.empty();
    for (char c : digits) {
      if (c < '0' || c > '9') {
        allDigits = false;
        break;
      }
    }
    if (allDigits) {
      int64_t n = 0;
      std::string signedText(digits);
      if (negative) {
        signedText.insert(signedText.begin(), '-');
      }
      auto [p, ec] = std::from_chars(signedText.data(), signedText.data() + signedText.size(), n);
      // A number too large for int64, such as twenty nines, fails here and stays a string.
      if (ec == std::errc() && p == signedText.data() + signedText.size()) {
        return n;
      }
    }
    // Text starting with { or [ becomes JSON when it parses, and otherwise stays the raw string;
    // "1.5", "yes" and "" stay strings too.
    if (text.front() == '{' || text.front() == '[') {
      if (auto v = parseJson(text)) {
        return *v;
      }
    }
  }
  return std::string(text);
}

Result<Json> parseFields(Env& env, std::span<const std::string> args) {
  // "-" and "@file" count only when they are the sole argument; next to other words they are read
  // as key=value.
  if (args.size() == 1 && args[0] == "-") {
    auto input = readBodyFromInput(env.term.in);
    if (!input) {
      return std::unexpected(input.error());
    }
    return parseBodyObject(*input);
  }
  if (args.size() == 1 && args[0].starts_with("@")) {
    auto data = readBodyFromFile(args[0].substr(1));
    if (!data) {
      return std::unexpected(data.error());
    }
    return parseBodyObject(*data);
  }
  Json body = Json::object();
  for (const std::string& arg : args) {
    auto eq = arg.find('=');
    // A word with no '=' or with an empty key, such as "=x", is refused. The value runs from the
    // first '=', so "a=b=c" sets a to "b=c".
    if (eq == std::string::npos || eq == 0) {
      return errorf("expected key=value, got " + quote(arg));
    }
    std::string key = arg.substr(0, eq);
    Json value = coerce(std::string_view(arg).substr(eq + 1));
    // The search starts at index 1, so a leading dot stays part of the key. Only the first dot
    // splits: "env.PORT=80" sets PORT to 80 inside env, and "a.b.c=1" sets key "b.c" inside a.
    auto dot = key.find('.', 1);
    if (dot == std::string::npos) {
      body[key] = std::move(value);
      continue;
    }
    std::string outer = key.substr(0, dot);
    std::string inner = key.substr(dot + 1);
    Json& holder = body[outer];
    // A non-object already stored under the outer key, as from an earlier "env=1", is replaced by
    // an object; a repeated key keeps its last value.
    if (!holder.is_object()) {
      holder = Json::object();
    }
    holder[inner] = std::move(value);
  }
  // With no arguments the body is an empty object, so an update with no fields sends {}.
  return body;
}

std::string resourceHelp(const Resource& row) {
  std::string label(row.label());
  std::string out = "vorlik " + str(row.name) + " — " + str(row.path) + "\n\n";
  if (row.has(Verb::List)) {
    out += "  list                       List every " + str(row.name) + "\n";
  }
  if (row.has(Verb::Get)) {
    out += "  get " + padRight(label, 22) + " Show one\n";
  }
  if (row.has(Verb::Create)) {
    out += "  create key=value…          Create (or @body.json, or - for stdin)\n";
  }
  if (row.has(Verb::Update)) {
    size_t n = codePointCount(label);
    // The padding is counted in code points, because … takes several bytes. A label ID (2) gets 6
    // spaces, which makes the text before the description 28 wide, like the get line; a label of 7
    // or more gets one space.
    size_t spaces = n < 7 ? 8 - n : 1;
    out += "  update " + label + " key=value…" + std::string(spaces, ' ') + " Change fields\n";
  }
  if (row.has(Verb::Delete)) {
    out += "  delete " + padRight(label, 18) + " Remove it (asks first)\n";
  }
  for (const Action& a : row.actions) {
    out += "  " + padRight(str(a.name) + " " + label, 26) + " " + str(a.description) + "\n";
  }
  return out;
}

void printResourceHelp(Env& env, const Resource& row) {
  env.term.out << resourceHelp(row);
}

namespace {

Status updateItem(Env& env, std::span<const std::string> args, const Resource& row) {
  const std::string name(row.name);
  if (!row.has(Verb::Update)) {
    return Error(name + " cannot be updated");
  }
  if (args.size() < 2) {
    return Error("usage: vorlik " + name + " update " + str(row.label()) + " key=value…");
  }
  return sendVerb(env, row, Verb::Update, args[1], args.subspan(2));
}

Status deleteItem(Env& env, std::span<const std::string> args, const Resource& row) {
  const std::string name(row.name);
  if (!row.has(Verb::Delete)) {
    return Error(name + " cannot be deleted");
  }
  if (args.size() < 2) {
    return Error("usage: vorlik " + name + " delete " + str(row.label()));
  }
  // The call is built before asking, so an id the path rejects fails without a prompt.
  auto c = verbCall(row, Verb::Delete, args[1]);
  if (!c) {
    return c.error();
  }
  // A simple singular for the prompt: apps gives app, and ssh-keys gives ssh-key.
  std::string singular = name.ends_with("s") ? name.substr(0, name.size() - 1) : name;
  // Declining is not an error: it prints Aborted. and returns success.
  if (!confirmDestroy(env, "Delete " + singular + " " + args[1] + "?")) {
    env.term.out << "Aborted.\n";
    return std::nullopt;
  }
  if (auto r = sendResourceCall(env, *c, nullptr); !r) {
    return r.error();
  }
  env.term.out << "Deleted " << args[1] << "\n";
  return std::nullopt;
}

// Runs generic verb `v`; args[0] is the word that named it.
Status runVerb(Env& env, std::span<const std::string> args, const Resource& row, Verb v) {
  const std::string name(row.name);
  switch (v) {
    case Verb::List:
      if (!row.has(Verb::List)) {
        return Error(name + " cannot be listed");
      }
      // Listing ignores any words after list.
      return sendVerb(env, row, Verb::List, "", {});
    case Verb::Get: {
      if (!row.has(Verb::Get)) {
        return Error(name + " has no get; try `vorlik " + name + " list`");
      }
      if (args.size() < 2) {
        return Error("usage: vorlik " + name + " get " + str(row.label()));
      }
      return sendVerb(env, row, Verb::Get, args[1], {});
    }
    case Verb::Create: {
      if (!row.has(Verb::Create)) {
        return Error(name + " cannot be created");
      }
      // Every word after the verb word is read as a field.
      return sendVerb(env, row, Verb::Create, "", args.subspan(1));
    }
    case Verb::Update:
      return updateItem(env, args, row);
    case Verb::Delete:
      return deleteItem(env, args, row);
  }
  return std::nullopt;
}

// Runs the extra verb `a`; args[0] is its name.
Status runAction(Env& env, std::span<const std::string> args, const Resource& row,
                 const Action& a) {
  if (args.size() < 2) {
    return Error("usage: vorlik " + str(row.name) + " " + args[0] + " " + str(row.label()));
  }
  auto c = actionCall(row, a, args[1]);
  if (!c) {
    return c.error();
  }
  if (!c->takesFields) {
    // Action answers are printed with no list key and no columns.
    return sendAndPrint(env, *c, nullptr, "", {});
  }
  auto body = parseFields(env, args.subspan(2));
  if (!body) {
    return body.error();
  }
  return sendAndPrint(env, *c, &*body, "", {});
}

}  // namespace

Status runResource(Env& env, std::span<const std::string> args, const Resource& row) {
  // With no words, the help is printed and the call succeeds; an unknown word also prints it but
  // returns an error.
  if (args.empty()) {
    printResourceHelp(env, row);
    return std::nullopt;
  }
  if (auto v = genericVerb(args[0])) {
    return runVerb(env, args, row, *v);
  }
  for (const Action& a : row.actions) {
    if (a.name == args[0]) {
      return runAction(env, args, row, a);
    }
  }
  printResourceHelp(env, row);
  return Error("unknown " + str(row.name) + " command: " + args[0]);
}

Status runRawAPI(Env& env, std::span<const std::string> args) {
  if (args.size() < 2) {
    env.term.out << "Usage: vorlik api METHOD PATH [key=value… | @body.json | -]\n"
                 << "Example: vorlik api GET /api/v1/dashboard/stats\n";
    return Error("method and path required");
  }
  RawRequest r{.method = toUpper(args[0]),
               .path = args[1].starts_with("/") ? args[1] : "/" + args[1],
               .body = std::nullopt};
  // A body is sent only when fields follow the path.
  if (args.size() > 2) {
    auto body = parseFields(env, args.subspan(2));
    if (!body) {
      return body.error();
    }
    r.body = encodeJson(*body, false);
  }
  auto answer = sendRaw(env, r);
  if (!answer) {
    return answer.error();
  }
  // A status of 400 or more becomes an error naming the request; the body is printed only
  // otherwise.
  if (auto err = rawAnswerError(r, *answer)) {
    return err;
  }
  printResult(env, answer->body, "", {});
  return std::nullopt;
}

}  // namespace vorlik
