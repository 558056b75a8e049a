#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "internal/jsoncodec/jsoncodec.h"

namespace jsoncodec {
namespace {

// AppendQuoted adds to what is already there, so each case starts from a new string.
std::string Quoted(std::string_view s) {
  std::string out;
  AppendQuoted(&out, s);
  return out;
}

TEST(AppendQuoted, WritesThePeersEscapes) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The case holding a NUL passes its length, 5, because a string built from the bare literal
  // would stop at the NUL. Some literals are split in two because a hex escape takes in all hex
  // digits that follow: "\xffb" would be read as one escape.
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\x01\x08\x0c\x1b\x1f", R"("\u0001\u0008\u000c\u001b\u001f")"},
      {"make && make install", R"("make \u0026\u0026 make install")"},
      {"<a href='x'>", R"("\u003ca href='x'\u003e")"},
      {"\x7f/", "\"\x7f/\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"é 中 😀 \xef\xbf\xbd", "\"é 中 😀 \xef\xbf\xbd\""},
      // Every byte that is not part of well-formed UTF-8 becomes one U+FFFD.
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xe2\x82"
       "a",
       R"("\ufffd\ufffda")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xf0\x9f\x98", R"("\ufffd\ufffd\ufffd")"},            // cut off at the end
  };
  for (const Case& c : cases) EXPECT_EQ(Quoted(c.in), c.want) << c.in;
}

// Every kind of value, empty and nested containers, a key needing escapes.
void WriteSample(Writer& w) {
  // The largest uint64_t does not fit in int64_t, so it shows that Uint keeps the full range. The
  // empty object and array sit between other items, where a lost comma or a stray line break would
  // show.
  w.BeginObject()
      .Key("name")
      .String("a<b")
      .Key("n")
      .Int(-42)
      .Key("big")
      .Uint(std::numeric_limits<uint64_t>::max())
      .Key("ok")
      .Bool(true)
      .Key("none")
      .Null()
      .Key("list")
      .BeginArray()
      .Int(1)
      .BeginObject()
      .EndObject()
      .BeginArray()
      .EndArray()
      .Bool(false)
      .EndArray()
      .Key("k\"ey")
      .BeginObject()
      .Key("x")
      .Int(0)
      .EndObject()
      .EndObject();
}

TEST(Writer, BuildsCompactDocuments) {
  Writer w;
  WriteSample(w);
  EXPECT_EQ(w.str(),
            R"({"name":"a\u003cb","n":-42,"big":18446744073709551615,"ok":true,"none":null,)"
            R"("list":[1,{},[],false],"k\"ey":{"x":0}})");
  EXPECT_TRUE(Validate(w.str()));
}

TEST(Writer, IndentedLayoutIsTheIndentOfTheCompactOne) {
  Writer compact;
  WriteSample(compact);
  Writer indented(Layout::kIndented);
  WriteSample(indented);
  // Indent serves as the reference here, and its own output is fixed by the literals in the last
  // test.
  EXPECT_EQ(indented.str(), Indent(compact.str()));
  // A lone scalar has no open container, so even the indented layout adds no line break.
  Writer scalar(Layout::kIndented);
  scalar.String("top");
  EXPECT_EQ(scalar.str(), R"("top")");
}

// A writer with a sink hands on the same text, in pieces that hold back no
// more than a chunk; once the sink refuses a piece it is not called again.
TEST(Writer, SinkGetsTheSameTextInPieces) {
  for (const Layout layout : {Layout::kCompact, Layout::kIndented}) {
    Writer whole(layout);
    WriteSample(whole);
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{7}, Writer::kChunk}) {
      std::string got;
      std::size_t pieces = 0;
      Writer w(
          layout,
          [&](std::string_view piece) {
            EXPECT_FALSE(piece.empty());
            got += piece;
            ++pieces;
            return true;
          },
          chunk);
      WriteSample(w);
      EXPECT_LE(w.str().size(), chunk + 64) << chunk;
      EXPECT_TRUE(w.Flush());
      EXPECT_EQ(got, whole.str()) << chunk;
      EXPECT_EQ(pieces > 1, chunk < whole.str().size()) << chunk;
    }
    std::size_t calls = 0;
    Writer refusing(
        layout, [&](std::string_view) { return ++calls > 1 ? true : false; }, 1);
    WriteSample(refusing);
    EXPECT_FALSE(refusing.Flush());
    EXPECT_EQ(calls, 1u);
  }
}

TEST(Indent, MatchesFourBlankIndentation) {
  struct Case {
    std::string in;
    std::string want;
  };
  // These cover bare scalars, empty containers at top level and as members, and nesting three
  // levels deep, where each closing bracket has to return to the indentation of the line that
  // opened it.
  const Case cases[] = {
      {"{}", "{}"},
      {"[]", "[]"},
      {"7", "7"},
      {R"({"a":1})", "{\n    \"a\": 1\n}"},
      {"[1,2]", "[\n    1,\n    2\n]"},
      {R"({"a":[],"b":{},"c":[{"d":null}]})",
       "{\n    \"a\": [],\n    \"b\": {},\n    \"c\": [\n        {\n            \"d\": null\n"
       "        }\n    ]\n}"},
      // Punctuation inside strings, escaped quotes included, is left alone.
      {R"({"k:,{[":"v\",]}\\"})", "{\n    \"k:,{[\": \"v\\\",]}\\\\\"\n}"},
      // White space outside strings is not significant and is dropped.
      {"{ \"a\" :\t[ 1 , 2 ] }", "{\n    \"a\": [\n        1,\n        2\n    ]\n}"},
  };
  for (const Case& c : cases) EXPECT_EQ(Indent(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace jsoncodec
