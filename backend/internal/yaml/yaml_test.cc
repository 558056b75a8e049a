/*
 * Checks the YAML layer from text to value: table-driven cases go through Parse, and the values
 * that come back are compared by kind, by DefaultText or by their marks. Other tests build lists
 * and maps by hand in a Storage, to check the text forms and key lookup without the parser. Values
 * lean on the Storage behind their Document, so the tests keep a Document or a Storage alive for
 * as long as they read from it. The last tests turn to input that must be refused and pin the
 * place and the start of each message.
 */
#include "internal/yaml/yaml.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace yaml {
namespace {

// There is no default branch, so a compiler that checks switches over enums can point here when a
// kind is added. The tables spell kinds as these words, which makes a failed comparison readable.
const char* KindName(Value::Kind k) {
  switch (k) {
    case Value::Kind::kNull:
      return "null";
    case Value::Kind::kBool:
      return "bool";
    case Value::Kind::kInt:
      return "int";
    case Value::Kind::kUint:
      return "uint";
    case Value::Kind::kFloat:
      return "float";
    case Value::Kind::kString:
      return "string";
    case Value::Kind::kList:
      return "list";
    case Value::Kind::kMap:
      return "map";
    case Value::Kind::kAnyMap:
      return "anymap";
  }
  // Reached only when k holds none of the listed kinds; the text matches no table entry, so such a
  // value fails its case.
  return "?";
}

// The value of key v in a one-entry document "v: <text>", with the
// document's Storage.
Document ScalarOf(const std::string& text) {
  // The text starts right after "v: ", and continuation lines bring their own indentation: "|\n
  // 12" becomes a block scalar two columns in, deeper than the key. An empty text leaves the key
  // without a value, which reads as null.
  result::Result<Document> doc = Parse("v: " + text + "\n");
  EXPECT_TRUE(doc.ok()) << text << ": " << doc.error();
  // EXPECT_TRUE does not stop the run, so a failed parse must not be dereferenced here. The
  // placeholder is a literal and needs no Storage; its kind and text make the case fail while the
  // rest of the table still runs.
  if (!doc.ok() || doc->get("v") == nullptr) return Document(nullptr, Value("<parse failed>"));
  // doc ends with this function, so a bare Value would be left without its Storage; Sub hands back
  // a Document that can be returned.
  return doc->Sub(*doc->get("v"));
}

TEST(YamlScalars, ResolveToKindAndText) {
  struct Case {
    std::string yaml;
    const char* kind;
    std::string text;  // DefaultText of the value
  };
  // Where the form is close, the number decides: 010 is octal and gives 8, while 08 has no octal
  // reading and becomes the float 8. One past the uint64 maximum, 18446744073709551616, turns into
  // a float. A float too large for a double (1e400) stays text, but one too small (1e-400) is read
  // as 0.
  const std::vector<Case> cases = {
      // null
      {"", "null", "<nil>"},
      {"~", "null", "<nil>"},
      {"null", "null", "<nil>"},
      {"Null", "null", "<nil>"},
      {"NULL", "null", "<nil>"},
      {"nULL", "string", "nULL"},
      // booleans: only the three spellings of true and false
      {"true", "bool", "true"},
      {"True", "bool", "true"},
      {"TRUE", "bool", "true"},
      {"false", "bool", "false"},
      {"False", "bool", "false"},
      {"FALSE", "bool", "false"},
      {"tRUE", "string", "tRUE"},
      {"yes", "string", "yes"},
      {"no", "string", "no"},
      {"on", "string", "on"},
      {"off", "string", "off"},
      {"y", "string", "y"},
      // integers
      {"0", "int", "0"},
      {"-0", "int", "0"},
      {"+12", "int", "12"},
      {"1_000", "int", "1000"},
      {"1_", "int", "1"},
      {"0x1F", "int", "31"},
      {"0X1f", "int", "31"},
      {"-0x10", "int", "-16"},
      {"0x_FF", "int", "255"},
      {"0o17", "int", "15"},
      {"0b101", "int", "5"},
      {"010", "int", "8"},
      {"9223372036854775807", "int", "9223372036854775807"},
      {"-9223372036854775808", "int", "-9223372036854775808"},
      {"9223372036854775808", "uint", "9223372036854775808"},
      {"0xFFFFFFFFFFFFFFFF", "uint", "18446744073709551615"},
      // out of the integer range or not octal after all: a decimal number
      {"18446744073709551616", "float", "1.8446744073709552e+19"},
      {"-9223372036854775809", "float", "-9.223372036854776e+18"},
      {"08", "float", "8"},
      {"0x", "string", "0x"},
      {"0b2", "string", "0b2"},
      {"_1", "string", "_1"},
      {"+", "string", "+"},
      // floats
      {"1.5", "float", "1.5"},
      {"1.0", "float", "1"},
      {"1.", "float", "1"},
      {".5", "float", "0.5"},
      {"-.5", "float", "-0.5"},
      {"+1e3", "float", "1000"},
      {"1e6", "float", "1e+06"},
      {"1E-5", "float", "1e-05"},
      {"1_000.5", "float", "1000.5"},
      {".5_0", "float", "0.5"},
      {"._5", "string", "._5"},
      {".", "string", "."},
      {"1e400", "string", "1e400"},
      {"1e-400", "float", "0"},
      {".inf", "float", "+Inf"},
      {".Inf", "float", "+Inf"},
      {"+.INF", "float", "+Inf"},
      {"-.inf", "float", "-Inf"},
      {".nan", "float", "NaN"},
      {".NaN", "float", "NaN"},
      {".NAN", "float", "NaN"},
      {".iNf", "string", ".iNf"},
      {"inf", "string", "inf"},
      {"0x1p3", "string", "0x1p3"},
      // everything else is text, dates and versions included
      {"2001-12-14", "string", "2001-12-14"},
      {"1.2.3", "string", "1.2.3"},
      {"a b", "string", "a b"},
      // quoted and block scalars are text
      {"'1'", "string", "1"},
      {"\"true\"", "string", "true"},
      {"''", "string", ""},
      {"|\n  12", "string", "12\n"},
      {">-\n  1.5", "string", "1.5"},
      // tags
      {"!!str 1", "string", "1"},
      {"!!str", "string", ""},
      {"! 12", "string", "12"},
      {"!local 12", "string", "12"},
      {"!!int \"3\"", "int", "3"},
      {"!!float 1", "float", "1"},
      {"!!bool 'false'", "bool", "false"},
      {"!!null ''", "null", "<nil>"},
      {"!!binary aGk=", "string", "aGk="},
      {"!!timestamp 2001-12-14", "string", "2001-12-14"},
  };
  for (const Case& c : cases) {
    const Document v = ScalarOf(c.yaml);
    // Kind and text are both needed: 1.0 and '1' both print as 1, yet one is a float and the other
    // a string. STREQ compares the characters; EXPECT_EQ on two char pointers would compare
    // addresses.
    EXPECT_STREQ(KindName(v.kind()), c.kind) << "for " << c.yaml;
    // Comparing text also covers NaN, which is not equal to itself as a number.
    EXPECT_EQ(DefaultText(v), c.text) << "for " << c.yaml;
  }
}

TEST(YamlScalars, ContradictingCoreTagsAreErrors) {
  for (const char* text : {"v: !!int abc", "v: !!bool yes", "v: !!null 0", "v: !!float x",
                           "v: !!seq x", "v: !!map [a]", "v: !!str [a]"}) {
    result::Result<Document> doc = Parse(text);
    ASSERT_FALSE(doc.ok()) << text;
    EXPECT_EQ(doc.error().rfind("yaml: 1:", 0), 0u) << doc.error();
  }
}

TEST(YamlText, FloatTextIsShortestAndNeverExponent) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {1.0, "1"},
      {1.5, "1.5"},
      {1e3, "1000"},
      {-2.5, "-2.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e20, "100000000000000000000"},
      {1e-7, "0.0000001"},
      {123.456e-2, "1.23456"},
      {5e-324,
       "0.000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "000000000000000000000000000000000000000000000000000000000000000005"},
      {0.0, "0"},
      {-0.0, "-0"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  // The pairs cover the edges of "shortest": 0.1 + 0.2 needs all 17 digits to read back, 1.0 drops
  // its fraction, and negative zero keeps its sign.
  for (const auto& c : cases) EXPECT_EQ(FloatText(c.value), c.text) << c.value;
  const std::string max = FloatText(std::numeric_limits<double>::max());
  // The largest double is about 1.797e308, so without an exponent it has 309 digits before the
  // point. The first 17 carry the value; the rest are checked only by their count.
  EXPECT_EQ(max.substr(0, 17), "17976931348623157");
  EXPECT_EQ(max.size(), 309u);
}

TEST(YamlText, DefaultTextFollowsGoFormatting) {
  Storage storage;
  auto list = [&storage](std::initializer_list<Value> items) {
    // The array behind the braces is gone when the calling statement ends, while the lists are
    // printed much later, so the test relies on MakeList keeping the items in storage.
    return Value(storage.MakeList(std::span<const Value>(items.begin(), items.size())));
  };
  ViewMap<Value> inner;
  // The keys go in as b, a, c, so that the expected a, b, c can only come from sorting in
  // DefaultText.
  inner.set("b", list({Value("x"), Value(std::int64_t{2})}));
  inner.set("a", Value(1.5));
  inner.set("c", Value());
  // Keys of mixed kinds, out of order: integers must sort by number, 2 before 10 (as text "10"
  // would come first), and ahead of the string key.
  const std::pair<Value, Value> pairs[] = {
      {Value("z"), Value(true)},
      {Value(std::int64_t{10}), Value("ten")},
      {Value(std::int64_t{2}), Value("two")},
  };
  const AnyMap any = storage.MakeAnyMap(pairs);
  // The floats stand on both sides of the change to exponent form: 123456 and 0.0001 stay plain,
  // while 1234567 and 0.00001234 do not.
  const struct {
    Value value;
    const char* text;
  } cases[] = {
      {Value(), "<nil>"},
      {Value(true), "true"},
      {Value(std::int64_t{-7}), "-7"},
      {Value(std::uint64_t{18446744073709551615u}), "18446744073709551615"},
      {Value(123456.0), "123456"},
      {Value(1234567.0), "1.234567e+06"},
      {Value(0.0001), "0.0001"},
      {Value(0.00001234), "1.234e-05"},
      {Value(1e100), "1e+100"},
      {Value("text with blanks"), "text with blanks"},
      {Value(List{}), "[]"},
      {list({Value("a"), list({Value("b"), Value()})}), "[a [b <nil>]]"},
      // Go prints map entries sorted by key
      {Value(storage.MakeMap(inner)), "map[a:1.5 b:[x 2] c:<nil>]"},
      {Value(any), "map[2:two 10:ten z:true]"},
  };
  for (const auto& c : cases) EXPECT_EQ(DefaultText(c.value), c.text);
}

// A mapping is made in the order its keys were set, and finds them linearly
// when small and through its hash index when large: each size is checked
// on both sides of the limit, keys missing included.
TEST(YamlValue, MapsKeepOrderAndFindKeysAtEverySize) {
  Storage storage;
  for (int size : {0, 1, 8, 9, 30, 1000}) {
    std::vector<std::string> keys;
    // Keys run downwards, k9 to k1 for size 9, so the order of setting differs from an ascending
    // one and a sorted map would be noticed.
    for (int i = size; i > 0; --i) keys.push_back("k" + std::to_string(i));
    ViewMap<Value> made;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      // The value equals the number in the key: with size 9, i = 0 gives k9 the value 9 and i = 8
      // gives k1 the value 1. The lookup loop below depends on this.
      made.set(keys[i], Value(static_cast<std::int64_t>(size - static_cast<int>(i))));
    }
    // k20 exists only from size 20 on; below that, this would add an entry and break the size
    // check. Setting it again must replace the value without adding or moving an entry.
    if (size >= 20) made.set("k20", Value("replaced"));
    const Map m = storage.MakeMap(made);
    ASSERT_EQ(m.size(), static_cast<std::size_t>(size));
    // front() and back() need at least one entry, so the empty map is checked only for a lookup
    // that finds nothing.
    if (size == 0) {
      EXPECT_EQ(m.find("k1"), nullptr);
      continue;
    }
    EXPECT_EQ(m.entries().front().first, "k" + std::to_string(size));
    EXPECT_EQ(m.entries().back().first, "k1");
    for (int i = 1; i <= size; ++i) {
      const Value* v = m.find("k" + std::to_string(i));
      ASSERT_NE(v, nullptr) << size << " " << i;
      if (i == 20) {
        EXPECT_EQ(v->as_string(), "replaced");
        // Entry i holds the key numbered size - i, so k20 stays at index size - 20: for size 30
        // that is index 10.
        EXPECT_EQ(m.entries()[static_cast<std::size_t>(size - 20)].first, "k20");
      } else {
        EXPECT_EQ(v->as_int(), i);
      }
    }
    // Misses just below and just above the keys present, then the empty key.
    EXPECT_EQ(m.find("k0"), nullptr);
    EXPECT_EQ(m.find("k" + std::to_string(size + 1)), nullptr);
    EXPECT_EQ(m.find(""), nullptr);
  }
}

// Texts, as written and as made (escapes, folded lines), outlive the text
// they were read from, and every value lives as long as its Storage.
TEST(YamlParse, TextsOutliveTheCallersText) {
  // Covers text that stands in the input as it is (abc) and text that has to be made: an escape, a
  // folded block and a doubled quote.
  std::string text = "plain: abc\nquoted: \"a\\tb\"\nfolded: >\n  x\n  y\nsingle: 'it''s'\n";
  result::Result<Document> doc = Parse(text);
  // Overwritten with the same length, so the string keeps its buffer: a value still pointing into
  // it would read '#' characters. This must come before the values are read.
  text.assign(text.size(), '#');
  ASSERT_TRUE(doc.ok()) << doc.error();
  EXPECT_EQ(doc->get("plain")->as_string(), "abc");
  EXPECT_EQ(doc->get("quoted")->as_string(), "a\tb");
  EXPECT_EQ(doc->get("folded")->as_string(), "x y\n");
  EXPECT_EQ(doc->get("single")->as_string(), "it's");
  const Document kept = doc->Sub(*doc->get("plain"));
  // Drops the first Document, so that kept alone has to hold the Storage alive.
  doc = Document();
  EXPECT_EQ(kept.as_string(), "abc");
}

TEST(YamlParse, KeepsFileOrderAndKinds) {
  result::Result<Document> doc = Parse(
      "zeta: 1\n"
      "alpha: [a, 2, ~]\n"
      "mid:\n"
      "  y: true\n"
      "  x: 'q'\n");
  ASSERT_TRUE(doc.ok()) << doc.error();
  ASSERT_TRUE(doc->is_map());
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc->as_map()) keys.emplace_back(k);
  // The order is taken by walking the map, because DefaultText sorts by key and would hide it.
  EXPECT_EQ(keys, (std::vector<std::string>{"zeta", "alpha", "mid"}));
  EXPECT_EQ(DefaultText(*doc->get("alpha")), "[a 2 <nil>]");
  EXPECT_EQ(doc->get("mid")->as_map().entries()[0].first, "y");
}

TEST(YamlParse, MappingWithKeysThatAreNotTextIsAnAnyMap) {
  result::Result<Document> doc = Parse("with:\n  1: one\n  true: yes\n  name: x\n");
  ASSERT_TRUE(doc.ok()) << doc.error();
  const Value* with = doc->get("with");
  // One key that is not text is enough to make the whole mapping an AnyMap, even though "name" is
  // text. Entries keep the file's order, and each key keeps its own kind.
  ASSERT_TRUE(with->is_any_map());
  const AnyMap& m = with->as_any_map();
  ASSERT_EQ(m.size(), 3u);
  EXPECT_TRUE(m[0].first.is_int());
  EXPECT_TRUE(m[1].first.is_bool());
  EXPECT_EQ(m[2].first.as_string(), "name");
}

TEST(YamlParse, DocumentsAndAliases) {
  const struct {
    const char* yaml;
    const char* text;
  } cases[] = {
      {"", "<nil>"},
      {"# only a comment\n", "<nil>"},
      {"---\n", "<nil>"},
      {"\xEF\xBB\xBFk: v\n", "map[k:v]"},  // a UTF-8 byte order mark is dropped
      {"a: 1\n---\nb: 2\n", "map[a:1]"},   // the first document is the one read
      {"base: &b {x: 1}\nuse: *b\n", "map[base:map[x:1] use:map[x:1]]"},
      {"- &a 1\n- &a 2\n- *a\n", "[1 2 2]"},  // a redefined anchor takes the new node
  };
  // DefaultText writes aliases out in full, so one string shows both which node an alias took and
  // which document was returned.
  for (const auto& c : cases) {
    result::Result<Document> doc = Parse(c.yaml);
    ASSERT_TRUE(doc.ok()) << c.yaml << ": " << doc.error();
    EXPECT_EQ(DefaultText(*doc), c.text) << c.yaml;
  }
}

// Input that must be refused with a message that starts as given (the
// position in it is where the fault is).
TEST(YamlParse, ValuesCarryTheirPlaceAndTheirKeysPlace) {
  const std::string text =
      "top:\n"
      "  version: 1.0\n"
      "  name: \"x\"\n"
      "  list:\n"
      "    - {a: 010}\n";
  yaml::ParseDetail detail;
  auto doc = yaml::Parse(text, &detail);
  ASSERT_TRUE(doc.ok()) << doc.error();
  using M = yaml::Mark;
  const yaml::Value& top = *doc->get("top");
  EXPECT_EQ(top.key_mark(), (M{1, 1}));
  EXPECT_EQ(top.mark(), (M{2, 3}));
  // Marks count lines and columns from 1: in "  version: 1.0" the key starts at column 3 and the
  // value at column 12. The mapping under top is placed at its first key, 2:3.
  EXPECT_EQ(top.get("version")->mark(), (M{2, 12}));
  EXPECT_EQ(top.get("version")->key_mark(), (M{2, 3}));
  EXPECT_EQ(top.get("name")->mark(), (M{3, 9}));  // at the opening quote
  const yaml::Value& item = top.get("list")->as_list()[0];
  EXPECT_EQ(item.mark(), (M{5, 7}));
  EXPECT_EQ(item.key_mark(), item.mark());  // no key holds a list item
  EXPECT_EQ(item.get("a")->key_mark(), (M{5, 8}));
  // Only plain scalars read as something other than text are recorded.
  ASSERT_EQ(detail.retyped.size(), 2u);
  // The text is kept as written, "1.0" and "010", although the values print as 1 and 8. The quoted
  // "x" is not recorded.
  EXPECT_EQ(detail.retyped[0].text, "1.0");
  EXPECT_EQ(detail.retyped[0].mark, (M{2, 12}));
  EXPECT_EQ(detail.retyped[1].text, "010");
}

TEST(YamlParse, DetailOfAnErrorIsItsPlaceAndBareMessage) {
  struct Case {
    std::string text;
    yaml::Mark mark;
    std::string message;
  };
  // The "a" after the two bytes is a literal of its own because, joined to \xFE, it would be read
  // as another hex digit. A fault of the whole input has the default Mark. In the last case column
  // 10 is the start of abc, not of its tag at column 4.
  const std::vector<Case> cases = {
      {"a: 1\na: 2\n", {2, 1}, "duplicate mapping key \"a\""},
      {"\xFF\xFE"
       "a",
       {},
       "the input is UTF-16 or UTF-32 encoded; only UTF-8 can be read"},
      {"a: !!int abc\n", {1, 10}, "cannot read \"abc\" as !!int"},
  };
  for (const Case& c : cases) {
    yaml::ParseDetail detail;
    auto doc = yaml::Parse(c.text, &detail);
    ASSERT_FALSE(doc.ok()) << c.text;
    EXPECT_EQ(detail.error_mark, c.mark) << doc.error();
    EXPECT_EQ(detail.error_text, c.message) << doc.error();
  }
}

TEST(YamlParse, RefusesBadAndHostileInput) {
  std::string bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 10; ++i) {
    const std::string prev = "*a" + std::to_string(i - 1);
    bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" + prev;
    for (int k = 1; k < 10; ++k) bomb += ", " + prev;
    bomb += "]\n";
  }
  std::string wide = "m:\n";
  for (int i = 0; i < 20; ++i) wide += "  k" + std::to_string(i) + ": 1\n";
  wide += "  k7: 2\n";
  // Inputs with NUL bytes are given a length, since a string made from a bare literal would end at
  // the first NUL. Columns count characters, not bytes: after the two-byte \xC3\xA9 in column 4,
  // the bad byte is in column 5. Keys are compared by value, so 1 and 0x1 collide.
  const struct {
    std::string yaml;
    std::string error;
  } cases[] = {
      {std::string(100000, '[') + std::string(100000, ']'),
       "yaml: 1:1001: nesting deeper than 1000 levels"},
      {[] {
         std::string s;
         // Every "- " opens one more block list and takes two columns, so level 1001 starts at
         // column 2 * 1000 + 1 = 2001. The bracket case above takes one column a level and fails
         // at 1001.
         for (int i = 0; i < 100000; ++i) s += "- ";
         return s + "x\n";
       }(),
       "yaml: 1:2001: nesting deeper than 1000 levels"},
      {bomb, "yaml: 6:46: the document is too large once its aliases are expanded"},
      {"a: \xC0\xAF\n", "yaml: 1:4: invalid UTF-8"},          // overlong '/'
      {"a: \xE0\x80\xAF\n", "yaml: 1:4: invalid UTF-8"},      // overlong, three bytes
      {"a: \xF0\x80\x80\xAF\n", "yaml: 1:4: invalid UTF-8"},  // overlong, four bytes
      {"a: \xED\xA0\x80\n", "yaml: 1:4: invalid UTF-8"},      // a UTF-16 surrogate
      {"a: \xF4\x90\x80\x80\n", "yaml: 1:4: invalid UTF-8"},  // beyond U+10FFFF
      {"a: x\nb: \xE2\x82\n", "yaml: 2:4: invalid UTF-8"},    // cut short
      {"a: \x80\n", "yaml: 1:4: invalid UTF-8"},              // stray continuation byte
      {"a: \xC3\xA9\xFF\n", "yaml: 1:5: invalid UTF-8"},
      {std::string("a: b\0c\n", 7), "yaml: 1:5: NUL byte"},
      {std::string("\xFF\xFE"
                   "a\0:\0 \0b\0\n\0",
                   12),
       "yaml: the input is UTF-16"},
      {std::string("\xFE\xFF\0a\0:\0 \0b\0\n", 12), "yaml: the input is UTF-16"},
      {std::string("a\0:\0 \0b\0\n\0", 10), "yaml: the input is UTF-16"},
      {"a: 1\nb: 2\na: 3\n", "yaml: 3:1: duplicate mapping key \"a\""},
      {wide, "yaml: 22:3: duplicate mapping key \"k7\""},
      {"1: a\n0x1: b\n", "yaml: 2:1: duplicate mapping key \"1\""},
      {"{[a, b]: 1, [a, b]: 2}", "yaml: 1:13: duplicate mapping key \"[a b]\""},
      {"a: *nowhere\n", "yaml: 1:5: unknown anchor \"nowhere\""},
      {"a: [1\nb: 2\n", "yaml: 3:1: "},
      {"a: 1\n  b: 2\n", "yaml: 1:4: "},
      {"a: 1\n---\nb: [\n", "yaml: 4:1: "},  // a fault in a later document
  };
  for (const auto& c : cases) {
    result::Result<Document> doc = Parse(c.yaml);
    // Cut to 60 characters, because the nesting inputs are about 200000 bytes long.
    ASSERT_FALSE(doc.ok()) << c.yaml.substr(0, 60);
    // Only the start is compared, so an entry such as "yaml: 3:1: " pins the place and leaves the
    // wording open.
    EXPECT_EQ(doc.error().substr(0, c.error.size()), c.error) << doc.error();
  }
}

}  // namespace
}  // namespace yaml
