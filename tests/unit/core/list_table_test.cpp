/*
 * Tests renderListAnswer, which builds a table straight from the answer's bytes, against the
 * general path: parseOrderedJson followed by renderListDocument. Fixed cases cover numbers,
 * escapes, repeated keys and stray items, and must give identical text with and without colour.
 * Inputs outside the byte reader's reach (no list, a byte order mark, invalid UTF-8, out-of-range
 * numbers, deep nesting) must be declined so that renderResult falls back. RandomLists produces
 * well-formed and byte-broken documents to compare both paths at scale, and layOutTable is checked
 * for code-point padding and paint.
 */
#include "core/list_table.h"

#include <gtest/gtest.h>

#include <random>

#include "core/printing.h"
#include "support/fake_env.h"
#include "util/json.h"

namespace vorlik::test {
namespace {

// The same answer read the general way: a decoded document, then the table
// of the list it carries; nullopt when it carries none (or is no JSON).
std::optional<std::string> throughDocument(const Env& env, std::string_view text,
                                           std::string_view listKey,
                                           std::span<const std::string_view> columns) {
  auto value = parseOrderedJson(text);
  if (!value) {
    return std::nullopt;
  }
  return renderListDocument(env, *value, listKey, columns);
}

// Whenever the byte reader gives a table it is the document's table, and
// it declines only what it is allowed to leave to the general path.
void expectSameAsDocument(const Env& env, const std::string& text, std::string_view listKey,
                          std::vector<std::string_view> columns, bool mayDecline = false) {
  auto fast = renderListAnswer(env, text, listKey, columns);
  auto slow = throughDocument(env, text, listKey, columns);
  // When the general path finds no JSON or no list, the byte reader must not produce a table
  // either, so both agree that nothing is rendered.
  if (!slow) {
    EXPECT_FALSE(fast.has_value()) << text;
    return;
  }
  if (!fast) {
    EXPECT_TRUE(mayDecline) << "declined: " << text;
    return;
  }
  EXPECT_EQ(*fast, *slow) << text;
}

TEST(RenderListAnswer, MatchesTheDocumentTable) {
  // Beyond apps-keyed lists, an empty listKey means a top-level array, and an object whose single
  // key is items is accepted though the key asked for is apps or x, even when items repeats.
  struct Case {
    const char* name;
    std::string body;
    const char* listKey;
    std::vector<std::string_view> columns;
  } cases[] = {
      {"list under key", R"({"apps":[{"id":"a","n":1},{"id":"bb","n":22}]})", "apps", {"id", "n"}},
      {"key order differs per item",
       R"({"apps":[{"id":"a","n":1},{"n":2,"id":"b"},{"x":0}]})",
       "apps",
       {"n", "id"}},
      {"empty list", R"({"apps":[]})", "apps", {"id"}},
      {"single member", R"({"items":[{"id":"a"}]})", "apps", {"id"}},
      {"top-level array", R"([{"id":"a"}])", "", {"id"}},
      {"no columns: first item keys sorted", R"([{"b":1,"a":2},{"a":3,"c":4}])", "", {}},
      {"named columns unfilled: first item keys",
       R"([{"b":null,"a":""},{"q":1}])",
       "",
       {"id", "name"}},
      {"partly filled columns",
       R"([{"id":"x","name":null,"port":""}])",
       "",
       {"id", "name", "port"}},
      {"first item not an object", R"(["a",{"id":"b"},3])", "", {"name"}},
      {"set-aside items", R"([{"id":"x"},"loose",7,null,[1],{"id":"y"}])", "", {"id"}},
      {"first item an empty object", R"([{},{"a":1}])", "", {}},
      {"nested values", R"([{"id":"x","m":{"b":[1,{"z":"<&>"}],"a":null}}])", "", {"id", "m"}},
      {"escaped strings",
       R"([{"id":"a\"b\\c\u00e9\ud83d\ude00","v":"tab\there"}])",
       "",
       {"id", "v"}},
      {"escaped keys", R"([{"i\u0064":"x","n\u0061me":"y"}])", "", {"id", "name"}},
      {"unicode widths",
       "[{\"n\":\"\xC3\xA9t\xC3\xA9\",\"v\":\"x\"},{\"n\":\"ab\",\"v\":\"y\"}]",
       "",
       {"n", "v"}},
      {"numbers",
       R"([{"a":-0,"b":0,"c":1.50,"d":1e3,"e":-2.5E-3,"f":9223372036854775807,"g":-9223372036854775808,
           "h":18446744073709551615,"i":18446744073709551616,"j":-9223372036854775809,
           "k":123456789012345678901234567890,"l":0.1,"m":1e21,"n":-0.0,"o":5e-324}])",
       "",
       {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m", "n", "o"}},
      {"booleans and null", R"([{"a":true,"b":false,"c":null}])", "", {"a", "b", "c"}},
      {"repeated key in an item: last wins", R"([{"id":"first","id":"second"}])", "", {"id"}},
      {"repeated key without columns", R"([{"b":1,"a":2,"b":3}])", "", {}},
      {"repeated list key: last wins",
       R"({"apps":[{"id":"a"}],"apps":[{"id":"b"}]})",
       "apps",
       {"id"}},
      {"repeated only key counts once",
       R"({"items":[{"id":"a"}],"items":[{"id":"b"}]})",
       "x",
       {"id"}},
      {"white space everywhere", " { \"apps\" : [ { \"id\" : \"a\" } , 1 ] } ", "apps", {"id"}},
      {"array of strings", R"(["a","b"])", "", {"id"}},
      {"list of arrays", R"([[1,2],[3]])", "", {}},
      {"long cells widen",
       R"([{"a":"xxxxxxxxxxxxxxxxxxxx","b":"y"},{"a":"","b":"z"}])",
       "",
       {"a", "b"}},
  };
  // Every case runs with colour off and on, because painting adds escape sequences that both paths
  // must place identically.
  for (bool colour : {false, true}) {
    FakeEnv f(colour);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto fast = renderListAnswer(f.env, c.body, c.listKey, c.columns);
      // Unlike expectSameAsDocument, a decline here is a failure; ASSERT stops at the first bad
      // case, which SCOPED_TRACE names.
      ASSERT_TRUE(fast.has_value());
      auto slow = throughDocument(f.env, c.body, c.listKey, c.columns);
      ASSERT_TRUE(slow.has_value());
      EXPECT_EQ(*fast, *slow);
    }
  }
}

TEST(RenderListAnswer, DeclinesWhatIsNoList) {
  FakeEnv f;
  const std::vector<std::string_view> cols{"id"};
  // The bracket string, 1001 arrays deep, is declined for its depth alone, since the shallow list
  // of arrays above is accepted.
  for (std::string body : {
           std::string(R"({"a":1,"b":[1]})"),  // an object without a list
           std::string("\"text\""),
           std::string("12"),
           std::string("plain text"),
           std::string("\xEF\xBB\xBF[1]"),       // byte order mark
           std::string("[{\"id\":\"a\xff\"}]"),  // invalid UTF-8: the decoder mends it
           std::string(R"([{"id":1e400}])"),     // out of a double's range
           std::string(R"([{"id":"a"}] trailing)"),
           std::string(R"([{"id":"a"},])"),
           std::string(1001, '[') + std::string(1001, ']'),
       }) {
    EXPECT_FALSE(renderListAnswer(f.env, body, "apps", cols).has_value()) << body;
  }
}

TEST(RenderListAnswer, PrintResultGivesTheSameTextEitherWay) {
  // Answers the byte reader declines still print as before.
  FakeEnv f;
  const std::vector<std::string_view> cols{"id"};
  // The invalid byte goes down the general path, where the decoder mends it, so the table still
  // prints.
  EXPECT_EQ(renderResult(f.env, "[{\"id\":\"a\xff\"}]", "", cols), "ID\na\xEF\xBF\xBD\n");
  // 1e-400 underflows to zero and prints as 0; when a number overflows, as 1e400 does below, the
  // whole answer is echoed as plain text.
  EXPECT_EQ(renderResult(f.env, R"([{"id":1e-400}])", "", cols), "ID\n0\n");
  // A number no double holds makes the answer no JSON at all.
  EXPECT_EQ(renderResult(f.env, R"([{"id":1e400},{"x":1e999}])", "", cols),
            "[{\"id\":1e400},{\"x\":1e999}]\n");
  // Only id is asked for, so x is not shown.
  EXPECT_EQ(renderResult(f.env, R"({"apps":[{"id":"a","x":1}]})", "apps", cols), "ID\na\n");
}

// Random lists of random items, and the same texts with bytes broken.
class RandomLists {
 public:
  // Each instance owns its own mt19937, so a fixed seed yields the same sequence of documents on
  // every run.
  explicit RandomLists(uint32_t seed) : rng_(seed) {}

  // Builds an array of up to six items, commas sometimes padded with spaces, each item an object
  // except one draw in ten that is a scalar. The array is returned bare, under apps, under items
  // alone, or under apps beside a total count.
  std::string document() {
    std::string items = "[";
    int n = pick(0, 6);
    for (int i = 0; i < n; ++i) {
      if (i > 0) {
        items += pick(0, 1) ? "," : " , ";
      }
      items += pick(0, 9) == 0 ? scalar() : object(1);
    }
    items += "]";
    switch (pick(0, 3)) {
      case 0:
        return items;
      case 1:
        return R"({"apps":)" + items + "}";
      case 2:
        return R"({"items":)" + items + "}";
      default:
        return R"({"apps":)" + items + R"(,"total":)" + std::to_string(n) + "}";
    }
  }

  // Makes one random edit at a random position: replace, delete or insert a byte drawn from a
  // fixed set of punctuation and other bytes. Empty text is returned unchanged, because pick(0,
  // -1) would have no valid range.
  std::string broken(std::string text) {
    if (text.empty()) {
      return text;
    }
    size_t at = static_cast<size_t>(pick(0, static_cast<int>(text.size()) - 1));
    static const char bytes[] = "{}[],:\" \\x0-.eE\xff\xc3";
    switch (pick(0, 2)) {
      case 0:
        // sizeof counts the terminating NUL, so the highest index drawn is sizeof(bytes) - 2 and
        // the NUL is never inserted.
        text[at] = bytes[pick(0, sizeof(bytes) - 2)];
        break;
      case 1:
        text.erase(at, 1);
        break;
      default:
        text.insert(at, 1, bytes[pick(0, sizeof(bytes) - 2)]);
    }
    return text;
  }

  // Each of the five names is kept with a chance of one in three, in fixed order, so an empty
  // list, which makes the table use the first item's keys, also comes up.
  std::vector<std::string_view> columns() {
    static const std::string_view names[] = {"id", "name", "port", "status", "x"};
    std::vector<std::string_view> out;
    for (auto n : names) {
      if (pick(0, 2) == 0) {
        out.push_back(n);
      }
    }
    return out;
  }

 private:
  // Both bounds are inclusive, as uniform_int_distribution takes them.
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  std::string key() {
    static const char* keys[] = {"id", "name", "port", "status", "\\u0069d", "é", "a", "z"};
    return std::string("\"") + keys[pick(0, 7)] + "\"";
  }

  std::string scalar() {
    static const char* values[] = {"null",
                                   "true",
                                   "false",
                                   "0",
                                   "-0",
                                   "7",
                                   "-12",
                                   "2.50",
                                   "1e3",
                                   "-1.5E-7",
                                   "1e21",
                                   "0.1",
                                   "12345678901234567890",
                                   "-9223372036854775809",
                                   "99999999999999999999999",
                                   R"("")",
                                   R"("web")",
                                   R"("Running")",
                                   R"("a\"b")",
                                   R"("\u00e9\n")",
                                   "\"h\xC3\xA9\"",
                                   R"("\ud83d\ude00")",
                                   R"("https://x.example")",
                                   R"("<&>")"};
    // The count of entries comes from sizeof, so adding a value needs no other change.
    return values[pick(0, sizeof(values) / sizeof(values[0]) - 1)];
  }

  // Nesting stops at depth 3; below that, one value in ten is a nested object and one in ten an
  // array holding a scalar and an object.
  std::string object(int depth) {
    std::string out = "{";
    int n = pick(0, 5);
    for (int i = 0; i < n; ++i) {
      if (i > 0) {
        out += ",";
      }
      out += key() + (pick(0, 1) ? ":" : " : ");
      int what = pick(0, 9);
      if (what == 0 && depth < 3) {
        out += object(depth + 1);
      } else if (what == 1 && depth < 3) {
        out += "[" + scalar() + "," + object(depth + 1) + "]";
      } else {
        out += scalar();
      }
    }
    return out + "}";
  }

  std::mt19937 rng_;
};

TEST(RenderListAnswer, RandomListsMatchTheDocumentTable) {
  // Fixed seeds keep any failure reproducible.
  RandomLists gen(20261216);
  for (bool colour : {false, true}) {
    FakeEnv f(colour);
    for (int i = 0; i < 400; ++i) {
      std::string doc = gen.document();
      auto cols = gen.columns();
      // Readable numbers and valid text throughout: never declined.
      expectSameAsDocument(f.env, doc, "apps", cols);
    }
  }
}

TEST(RenderListAnswer, BrokenListsAreDeclinedOrMatch) {
  RandomLists gen(7);
  FakeEnv f;
  // Each of the 3000 rounds applies one edit; when the edit leaves no JSON, both paths must agree
  // there is no table.
  for (int i = 0; i < 3000; ++i) {
    std::string doc = gen.broken(gen.document());
    // A broken byte may leave invalid UTF-8 that the decoder mends.
    expectSameAsDocument(f.env, doc, "apps", gen.columns(), /*mayDecline=*/true);
  }
}

TEST(LayOutTable, PadsByCodePointsAndPaints) {
  FakeEnv plain;
  TableCells t{{"id", "name"}, {"app_1", "\xC3\xA9", "b", "web"}, {"loose"}};
  // The widest cell in the first column, app_1, sets its width, so ID is padded to five characters
  // plus a two-space gap. The last column is not padded, and the set-aside "loose" prints alone.
  EXPECT_EQ(layOutTable(plain.env, t), "ID     NAME\napp_1  \xC3\xA9\nb      web\nloose\n");
  FakeEnv colour(true);
  // Escape codes wrap each cell after its padding is worked out, so the gap after the painted ID
  // is still five spaces.
  EXPECT_EQ(layOutTable(colour.env, t),
            "\x1b[2mID\x1b[0m     \x1b[2mNAME\x1b[0m\n"
            "\x1b[36mapp_1\x1b[0m  \xC3\xA9\n"
            "b      web\n"
            "loose\n");
}

}  // namespace
}  // namespace vorlik::test
