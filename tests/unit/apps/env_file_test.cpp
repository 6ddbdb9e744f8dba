#include "apps/env_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorlik {
namespace {

TEST(ParseDotenvFile, ReadsFilesAsPeopleWriteThem) {
  struct Case {
    const char* what;
    std::string text;
    EnvMap want;
  } cases[] = {
      {"plain and export", "A=1\nexport B=2\n", {{"A", "1"}, {"B", "2"}}},
      {"blanks around", "  A = 1  \n\texport\tB=x y\t\n", {{"A", "1"}, {"B", "x y"}}},
      {"comments and blank lines",
       "# top\n\n   # indented\nA=1 # note\nB=a#b\n",
       {{"A", "1"}, {"B", "a#b"}}},
      {"empty values",
       "A=\nB=''\nC=\"\"\nD= # only a comment\n",
       {{"A", ""}, {"B", ""}, {"C", ""}, {"D", ""}}},
      {"single quotes are literal", "A='$x \\n # \"q\"'\n", {{"A", "$x \\n # \"q\""}}},
      {"double quote escapes",
       R"(A="a\nb \"q\" \\ \t")"
       "\n",
       {{"A", "a\nb \"q\" \\ \\t"}}},
      {"double quotes span lines", "A=\"one\ntwo\"\nB=3\n", {{"A", "one\ntwo"}, {"B", "3"}}},
      {"comment after a quote", "A=\"x # y\" # z\n", {{"A", "x # y"}}},
      {"CRLF line ends",
       "A=1\r\nB=\"x\r\ny\"\r\nC='z'\r\n",
       {{"A", "1"}, {"B", "x\ny"}, {"C", "z"}}},
      {"no final line feed", "A=1", {{"A", "1"}}},
      {"value holding =", "URL=postgres://u:p@h/db?a=b\n", {{"URL", "postgres://u:p@h/db?a=b"}}},
      {"unicode value", "A=h\xc3\xa9llo \xe2\x9c\x93\n", {{"A", "h\xc3\xa9llo \xe2\x9c\x93"}}},
      {"a name called export", "export=1\n", {{"export", "1"}}},
  };
  for (const Case& c : cases) {
    auto got = parseDotenvFile(c.text);
    ASSERT_TRUE(got) << c.what << ": " << got.error().text();
    EXPECT_EQ(got->vars, c.want) << c.what;
  }
}

TEST(ParseDotenvFile, RefusesWhatItCannotReadNamingTheLine) {
  struct Case {
    std::string text;
    const char* error;
  } cases[] = {
      {"A=1\nnot a pair\n", "line 2: expected KEY=value"},
      {"A=1\n1A=x\n", "line 2: expected KEY=value"},
      {"A-B=1\n", "line 1: expected KEY=value"},
      {"=1\n", "line 1: expected KEY=value"},
      {"\xc3\xa9=1\n", "line 1: expected KEY=value"},
      {"A=1\nB='open\nC=2\n", "line 2: a single quote that is never closed"},
      {"A=1\n\nB=\"open\nC=2\n", "line 3: a double quote that is never closed"},
      {"A=\"x\" y\n", "line 1: text after the closing quote"},
      {"A=\"x\ny\" z\n", "line 2: text after the closing quote"},
      {std::string("A=1\nB=x\0y\n", 10), "line 2: holds a NUL byte"},
      {"A=1\nB=\xff\xfe\n", "line 2: the value of B is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    auto got = parseDotenvFile(c.text);
    ASSERT_FALSE(got) << c.error;
    EXPECT_EQ(got.error().text().substr(0, std::string(c.error).size()), c.error)
        << got.error().text();
  }
}

TEST(ParseDotenvFile, TheLastOfARepeatedNameWinsAndIsNamed) {
  auto got = parseDotenvFile("B=1\nA=1\nB=2\nA=1\nC=1\n");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->vars, (EnvMap{{"A", "1"}, {"B", "2"}, {"C", "1"}}));
  EXPECT_EQ(got->repeated, (std::vector<std::string>{"A", "B"}));
}

TEST(ParseDotenvFile, LargeFilesReadWhole) {
  // A value of a mebibyte on one line, and a hundred thousand names.
  std::string big(size_t{1} << 20, 'v');
  auto one = parseDotenvFile("A=" + big + "\nB=\"" + big + "\"\n");
  ASSERT_TRUE(one) << one.error().text();
  EXPECT_EQ(one->vars.at("A"), big);
  EXPECT_EQ(one->vars.at("B"), big);

  std::string many;
  for (int i = 0; i < 100000; ++i) {
    many += "K" + std::to_string(i) + "=" + std::to_string(i) + "\n";
  }
  auto all = parseDotenvFile(many);
  ASSERT_TRUE(all) << all.error().text();
  ASSERT_EQ(all->vars.size(), 100000u);
  EXPECT_EQ(all->vars.at("K99999"), "99999");
  auto back = formatDotenvFile(all->vars);
  ASSERT_TRUE(back);
  EXPECT_EQ(parseDotenvFile(*back)->vars, all->vars);

  // One bad line among them fails the whole file, naming it.
  auto bad = parseDotenvFile(many + "not a pair\n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text().substr(0, 12), "line 100001:");
}

TEST(FormatDotenvFile, WhatItWritesReadsBackTheSame) {
  EnvMap vars = {
      {"PLAIN", "abc-1.2_x/y:z@h%+,="},
      {"EMPTY", ""},
      {"SPACES", "  two  words  "},
      {"QUOTES", "it's \"quoted\""},
      {"HASH", "a #b"},
      {"LEADING_HASH", "#x"},
      {"NEWLINES", "one\ntwo\n\nthree\n"},
      {"CRLF", "a\r\nb\r"},
      {"BACKSLASH", "C:\\path\\n"},
      {"DOLLAR", "$HOME ${X}"},
      {"UNICODE", "h\xc3\xa9llo \xe2\x9c\x93"},
      {"TAB", "a\tb"},
  };
  auto text = formatDotenvFile(vars);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("PLAIN=abc-1.2_x/y:z@h%+,=\n"), std::string::npos) << *text;
  auto back = parseDotenvFile(*text);
  ASSERT_TRUE(back) << back.error().text() << "\n" << *text;
  EXPECT_EQ(back->vars, vars);
  EXPECT_TRUE(back->repeated.empty());
}

TEST(FormatDotenvFile, ANameNoFileCanHoldIsRefused) {
  for (const char* name : {"", "1A", "A-B", "A B", "A\nB=x"}) {
    auto text = formatDotenvFile({{"OK", "1"}, {name, "s3cret"}});
    ASSERT_FALSE(text) << name;
    EXPECT_NE(text.error().text().find("cannot be written"), std::string::npos);
    EXPECT_EQ(text.error().text().find("s3cret"), std::string::npos) << "a value is a secret";
  }
}

TEST(DiffEnv, NamesOnlyInByteOrder) {
  EnvMap app = {{"A", "1"}, {"B", "2"}, {"C", "3"}, {"Z", "z"}};
  EnvMap file = {{"A", "1"}, {"B", "20"}, {"D", "4"}, {"a", "x"}};
  EnvDiff d = diffEnv(app, file);
  EXPECT_EQ(d.added, (std::vector<std::string>{"D", "a"}));
  EXPECT_EQ(d.changed, (std::vector<std::string>{"B"}));
  EXPECT_EQ(d.unchanged, (std::vector<std::string>{"A"}));
  EXPECT_EQ(d.missing, (std::vector<std::string>{"C", "Z"}));
  EXPECT_FALSE(d.same());
  EXPECT_TRUE(diffEnv(app, app).same());
  EXPECT_FALSE(diffEnv(app, {{"A", "1"}}).same()) << "names only on the app differ too";

  EXPECT_EQ(importedEnv(app, file, false),
            (EnvMap{{"A", "1"}, {"B", "20"}, {"C", "3"}, {"D", "4"}, {"Z", "z"}, {"a", "x"}}));
  EXPECT_EQ(importedEnv(app, file, true), file);
}

}  // namespace
}  // namespace vorlik
