// The tools' shared TOML reader: the error line, reading a file under its bound (n and n+1),
// syntax errors with their position, unknown keys with the accepted list, wrong types, typed
// getters and their ranges, and the walks over keys and arrays of tables.
#include "tools/common/toml_reader.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "support/host_fixtures.h"

namespace sechttp::tools {
namespace {

// The test support folder's temporary folder, with a file writer.
class TempDir : public sechttp::testsupport::TempDir {
 public:
  // Returns the full path, so the case tables can hand the result straight to ReadTomlFile.
  std::string Write(const std::string& name, const std::string& text) const {
    std::string p = File(name);
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is returned. Binary mode keeps the size on disk equal to text.size(),
    // which the bound cases count on.
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
};

// For texts that must be valid. A gtest ASSERT needs a function returning void, so a failed parse
// is recorded with EXPECT and the caller goes on with an empty table.
toml::table Parse(const std::string& text) {
  toml::table root;
  TomlError error;
  EXPECT_TRUE(ParseToml(text, "t.toml", &root, &error)) << error.ToString();
  return root;
}

// Each case blanks another part of the record and compares the whole line, so a stray colon or
// space left behind by an absent part shows up too.
TEST(TomlReader, ErrorLineLeavesOutThePartsWithoutAValue) {
  struct Case {
    const char* name;
    int line;
    int column;
    const char* key;
    const char* reason;
    const char* says;
  } cases[] = {
      {"every part", 4, 11, "http.timeout", "expected an integer, found a string",
       "repo.toml:4:11: http.timeout: expected an integer, found a string"},
      {"no column", 4, 0, "http.timeout", "x", "repo.toml:4: http.timeout: x"},
      {"no line: no column either", 0, 7, "id", "missing", "repo.toml: id: missing"},
      {"no key", 2, 1, "", "not valid TOML: y", "repo.toml:2:1: not valid TOML: y"},
      {"the file alone", 0, 0, "", "cannot open: z", "repo.toml: cannot open: z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TomlError e;
    e.file = "repo.toml";
    e.line = c.line;
    e.column = c.column;
    e.key = c.key;
    e.reason = c.reason;
    EXPECT_EQ(e.ToString(), c.says);
  }
}

// Every bound is tried at n and at n + 1 bytes: 16 bytes under a bound of 16 are read whole, 17
// are refused. The files are never parsed here, so their content is mere filling.
TEST(TomlReader, ReadsAFileUpToItsBoundAndNoFurther) {
  TempDir dir;
  const std::string atBound = dir.Write("at.toml", std::string(16, '#'));
  const std::string pastBound = dir.Write("past.toml", std::string(17, '#'));
  // The constant is 1 << 20, or 1048576, and the refusal expected below spells that number out, so
  // changing the bound means changing that text as well.
  const std::string atDefault = dir.Write("atdefault.toml", std::string(kMaxTomlFileBytes, '#'));
  const std::string pastDefault =
      dir.Write("pastdefault.toml", std::string(kMaxTomlFileBytes + 1, '#'));
  const std::string fifo = dir.path() + "/fifo.toml";
  // ASSERT rather than EXPECT: without the FIFO its case would fail with "cannot open" and say
  // nothing about blocking.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::string path;
    size_t maxBytes;
    size_t size;         // read, when `reason` is empty
    const char* reason;  // the whole reason of a refusal
  } cases[] = {
      {"at the bound", atBound, 16, 16, ""},
      {"one past the bound", pastBound, 16, 0, "larger than 16 bytes"},
      {"at the default bound", atDefault, kMaxTomlFileBytes, kMaxTomlFileBytes, ""},
      {"one past the default bound", pastDefault, kMaxTomlFileBytes, 0,
       "larger than 1048576 bytes"},
      {"missing", dir.path() + "/none.toml", 16, 0, "cannot open: No such file or directory"},
      {"a directory", dir.path(), 16, 0, "not a regular file"},
      {"a FIFO is refused without waiting for a writer", fifo, 16, 0, "not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A marker value: ReadTomlFile assigns *text only as its last step, so after a refusal this
    // word must still be there.
    std::string text = "untouched";
    TomlError error;
    // The default-bound cases leave the fourth argument out, so that the default in the
    // declaration is what gets tested and not just the same number passed by hand.
    bool ok = c.maxBytes == kMaxTomlFileBytes ? ReadTomlFile(c.path, &text, &error)
                                              : ReadTomlFile(c.path, &text, &error, c.maxBytes);
    // An empty reason marks a case that must succeed; its first character is then the terminating
    // zero.
    EXPECT_EQ(ok, *c.reason == '\0') << error.ToString();
    if (ok) {
      EXPECT_EQ(text.size(), c.size);
    } else {
      EXPECT_EQ(text, "untouched");
      // A refused file has neither line nor key, so the line is the path, a colon and the reason.
      // Comparing all of it also proves that those fields stayed empty.
      EXPECT_EQ(error.ToString(), c.path + ": " + c.reason);
    }
  }
}

// The columns are 1-based and point at where the parser gave up: the second '=' in "a = = 1" is
// column 5, the second value of the repeated key is at 2:5, and the unclosed string is reported at
// column 10, where the line ends.
TEST(TomlReader, SyntaxErrorsKeepTheirPosition) {
  struct Case {
    const char* text;
    int line;
    int column;
  } cases[] = {
      {"a = = 1\n", 1, 5},
      {"a = 1\na = 2\n", 2, 5},
      {"a = 1\nb = \"open\n", 2, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    toml::table root;
    TomlError error;
    EXPECT_FALSE(ParseToml(c.text, "t.toml", &root, &error));
    EXPECT_EQ(error.file, "t.toml");
    EXPECT_EQ(error.line, c.line);
    EXPECT_EQ(error.column, c.column);
    // ParseToml resets the record and sets no key, since broken text has no key that could be
    // named reliably.
    EXPECT_EQ(error.key, "");
    // rfind with position 0 tests for a prefix. What follows the prefix is worded by toml++, so
    // the test does not pin it and prints it on failure.
    EXPECT_EQ(error.reason.rfind("not valid TOML: ", 0), 0u) << error.reason;
  }
}

// Shows which position a refusal carries: an unknown key that of the key, a wrong type that of the
// value, a wrong element that of the element. In "ss = \"a\"" the value starts at column 6; in "ts
// = [3]" the element starts at column 7, one past the bracket.
TEST(TomlReader, RefusesUnknownKeysAndWrongTypesWhereTheyStand) {
  struct Case {
    const char* name;
    const char* text;
    const char* says;  // the whole error line
  } cases[] = {
      {"unknown at the top", "s = \"x\"\nretries = 3\n",
       "t.toml:2:1: retries: unknown key (accepted: s, i, b, t, ss, is, ts)"},
      {"unknown in a table", "[t]\nn = 1\nm = 2\n",
       "t.toml:3:1: t.m: unknown key in [t] (accepted: n)"},
      {"unknown in an element", "[[ts]]\nn = 1\n[[ts]]\nx = 2\n",
       "t.toml:4:1: ts[1].x: unknown key in ts[1] (accepted: n)"},
      {"unprintable key", "\"k\\u0007\" = 1\n",
       "t.toml:1:1: (unprintable key): unknown key (accepted: s, i, b, t, ss, is, ts)"},
      {"string expected", "s = 5\n", "t.toml:1:5: s: expected a string, found an integer"},
      {"integer expected", "i = 1.5\n",
       "t.toml:1:5: i: expected an integer, found a floating-point number"},
      {"boolean expected", "b = \"yes\"\n",
       "t.toml:1:5: b: expected a boolean (true or false), found a string"},
      {"table expected", "t = 5\n", "t.toml:1:5: t: expected a table, found an integer"},
      {"date is named", "s = 1979-05-27\n",
       "t.toml:1:5: s: expected a string, found a date or time"},
      {"array expected", "ss = \"a\"\n",
       "t.toml:1:6: ss: expected an array of strings, found a string"},
      {"element of the wrong type", "ss = [\n  \"a\",\n  3,\n]\n",
       "t.toml:3:3: ss: expected an array of strings, found an integer in it"},
      {"integer elements", "is = [1, \"2\"]\n",
       "t.toml:1:10: is: expected an array of integers, found a string in it"},
      {"a table for an array of tables", "[ts]\nn = 1\n",
       "t.toml:1:1: ts: expected an array of tables, found a table"},
      {"integers for an array of tables", "ts = [3]\n",
       "t.toml:1:7: ts: expected an array of tables, found an integer in it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    toml::table root = Parse(c.text);
    TomlError error;
    TomlReader r("t.toml", &error);
    // Checks the top level only; tables below it are checked by the steps that follow. Both "for
    // an array of tables" cases already end here, because kTableArray covers the elements' type as
    // well.
    bool ok = r.CheckKeys(root, "",
                          {{"s", TomlKind::kString},
                           {"i", TomlKind::kInteger},
                           {"b", TomlKind::kBoolean},
                           {"t", TomlKind::kTable},
                           {"ss", TomlKind::kStringArray},
                           {"is", TomlKind::kIntegerArray},
                           {"ts", TomlKind::kTableArray}});
    // Each later step runs only while ok holds, so the first refusal is the one left in error.
    // Looking up an absent key with toml++'s operator[] inserts nothing, and as_table() then gives
    // nullptr, so texts without "t" skip this step.
    if (ok && root["t"].as_table() != nullptr) {
      ok = r.CheckKeys(*root["t"].as_table(), "t", {{"n", TomlKind::kInteger}});
    }
    if (ok && root["ts"].as_array() != nullptr) {
      // ForEachTable takes a node, hence get(), which cannot be null after the test above. With
      // two [[ts]] elements the second arrives with at = "ts[1]", and its key x is refused as
      // "ts[1].x".
      ok = r.ForEachTable(*root.get("ts"), "ts", [&](const toml::table& t, const std::string& at) {
        return r.CheckKeys(t, at, {{"n", TomlKind::kInteger}});
      });
    }
    EXPECT_FALSE(ok);
    EXPECT_EQ(error.ToString(), c.says);
  }
}

TEST(TomlReader, GettersTakeTheirTypeAndRangeAndLeaveAbsentKeysAlone) {
  toml::table root = Parse(
      "lo = 10\nhi = 20\nbelow = 9\nabove = 21\ntext = \"x\"\nflag = true\n"
      "list = [\"a\", \"b\"]\n[http]\ntimeout = \"5\"\n");
  TomlError error;
  TomlReader r("t.toml", &error);
  // At both ends of the range, and an absent key leaves the value alone.
  int64_t n = -1;
  // Both ends belong to the range: with 10 to 20, the values 10 and 20 pass while 9 and 21 are
  // refused further down.
  EXPECT_TRUE(r.Integer(root, "", "lo", 10, 20, &n));
  EXPECT_EQ(n, 10);
  EXPECT_TRUE(r.Integer(root, "", "hi", 10, 20, &n));
  EXPECT_EQ(n, 20);
  // Back to a value outside 10..20, so that any write would be noticed. It then stays the marker
  // for all the refusals and is checked once after their loop.
  n = -1;
  EXPECT_TRUE(r.Integer(root, "", "absent", 10, 20, &n));
  EXPECT_EQ(n, -1);

  // One past each end, and values of other types; a refusal writes nothing.
  struct Refusal {
    const char* name;
    // The calls differ in getter and output type, so each is wrapped in a closure; it runs in the
    // loop below, while the captured locals are still alive.
    std::function<bool()> get;
    const char* says;
  } cases[] = {
      {"below", [&] { return r.Integer(root, "", "below", 10, 20, &n); },
       "t.toml:3:9: below: expected a number from 10 to 20, found 9"},
      {"above", [&] { return r.Integer(root, "", "above", 10, 20, &n); },
       "t.toml:4:9: above: expected a number from 10 to 20, found 21"},
      {"string as integer",
       [&] { return r.Integer(*root["http"].as_table(), "http", "timeout", 0, 9, &n); },
       "t.toml:9:11: http.timeout: expected an integer, found a string"},
      {"integer as string",
       [&] {
         std::string s;
         return r.String(root, "", "lo", &s);
       },
       "t.toml:1:6: lo: expected a string, found an integer"},
      {"string as boolean",
       [&] {
         bool b;
         return r.Bool(root, "", "text", &b);
       },
       "t.toml:5:8: text: expected a boolean (true or false), found a string"},
      {"string as strings",
       [&] {
         std::vector<std::string> v;
         // Strings has no form that takes a table and a name, so the caller fetches the node and
         // passes the finished key itself.
         return r.Strings(*root.get("text"), "text", &v);
       },
       "t.toml:5:8: text: expected an array of strings, found a string"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.get());
    // Holds for every case only because a refusal overwrites all fields of the record; a key or
    // line left from the case before would show here.
    EXPECT_EQ(error.ToString(), c.says);
  }
  EXPECT_EQ(n, -1);

  std::string text = "default";
  bool flag = false;
  std::vector<std::string> list;
  EXPECT_TRUE(r.String(root, "", "text", &text));
  EXPECT_EQ(text, "x");
  // The variable holds "x" from the call before, so true together with an unchanged "x" shows that
  // an absent key neither fails nor clears the output.
  EXPECT_TRUE(r.String(root, "", "absent", &text));
  EXPECT_EQ(text, "x");
  EXPECT_TRUE(r.Bool(root, "", "flag", &flag));
  EXPECT_TRUE(flag);
  EXPECT_TRUE(r.Strings(*root.get("list"), "list", &list));
  EXPECT_EQ(list, (std::vector<std::string>{"a", "b"}));
}

// toml++ walks a table in the order of its key names, here also the order of the lines, so a, b
// and c arrive predictably.
TEST(TomlReader, ForEachKeyHandsOverCheckedKeysUntilOneIsRefused) {
  toml::table root = Parse("a = 1\nb = 2\nc = 3\n");
  TomlError error;
  TomlReader r("t.toml", &error);
  std::vector<std::string> seen;
  auto read = [&](std::string_view name, const std::string& key, const toml::node& v) {
    // Recorded before the refusal, so b is in the list although it is refused, and c is missing
    // because the walk stopped.
    seen.push_back(std::string(name) + "=" + key);
    if (name == "b") return r.Fail(v.source(), key, "refused by the reader");
    return true;
  };
  EXPECT_FALSE(r.ForEachKey(
      root, "p", {{"a", TomlKind::kInteger}, {"b", TomlKind::kInteger}, {"c", TomlKind::kInteger}},
      read));
  EXPECT_EQ(seen, (std::vector<std::string>{"a=p.a", "b=p.b"}));
  EXPECT_EQ(error.ToString(), "t.toml:2:5: p.b: refused by the reader");

  // A key of the wrong type never reaches the reader.
  seen.clear();
  // The value is an integer but the list declares a string, so the check refuses it before the
  // callback could record anything.
  EXPECT_FALSE(r.ForEachKey(root, "", {{"a", TomlKind::kString}}, read));
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(error.ToString(), "t.toml:1:5: a: expected a string, found an integer");
}

TEST(TomlReader, ForEachTableNamesEachElement) {
  toml::table root = Parse("[[user]]\nname = \"a\"\n[[user]]\nname = \"b\"\n");
  TomlError error;
  TomlReader r("t.toml", &error);
  std::vector<std::string> seen;
  EXPECT_TRUE(
      r.ForEachTable(*root.get("user"), "user", [&](const toml::table& t, const std::string& at) {
        // value_or gives an empty string for an element without a name, so such an element would
        // show as "user[0]=" in the comparison.
        seen.push_back(at + "=" + t["name"].value_or(std::string()));
        return true;
      }));
  EXPECT_EQ(seen, (std::vector<std::string>{"user[0]=a", "user[1]=b"}));
  EXPECT_EQ(JoinKey("", "id"), "id");
  // A prefix may itself be an element's key; it is taken over as it stands, and only the dot and
  // the name are added.
  EXPECT_EQ(JoinKey("deny[2]", "header"), "deny[2].header");
  EXPECT_EQ(ElementKey("route", 7), "route[7]");
}

}  // namespace
}  // namespace sechttp::tools
