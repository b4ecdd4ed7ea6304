#include "json/writer.h"

#include <gtest/gtest.h>

#include <limits>

namespace kvt::json {
namespace {

std::string Quoted(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

TEST(JSONWriter, EscapesStrings) {
  struct Case {
    std::string in;
    const char* out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x0b\x1b", R"("\u000b\u001b")"},
      {"\x7f", "\"\x7f\""},
      {"<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"\u2027\u202a", "\"\u2027\u202a\""},
      // Valid UTF-8 passes as it is, U+FFFD included.
      {"h\u00e9llo \u20ac \U0001F600 \uFFFD", "\"h\u00e9llo \u20ac \U0001F600 \uFFFD\""},
      // Each byte that starts no valid sequence becomes one U+FFFD.
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xc3", R"("\ufffd")"},
      {"\xc3(", R"("\ufffd(")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong "/"
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\x80\xbf", R"("\ufffd\ufffd")"},
      {"\xf0\x9f\x98", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quoted(c.in), c.out) << c.in;
  }
}

TEST(JSONWriter, PlacesCommasInNestedContainers) {
  Writer w;
  w.BeginObject()
      .Member("a", 1)
      .Key("list")
      .BeginArray()
      .Int(1)
      .BeginObject()
      .EndObject()
      .BeginArray()
      .EndArray()
      .String("s")
      .Null()
      .Bool(false)
      .EndArray()
      .Member("b", true)
      .Key("o")
      .BeginObject()
      .Member("x", "y")
      .EndObject()
      .Member("z", std::string_view("<"))
      .EndObject();
  EXPECT_EQ(w.Text(),
            R"({"a":1,"list":[1,{},[],"s",null,false],"b":true,"o":{"x":"y"},"z":"\u003c"})");
  EXPECT_EQ(w.Take(),
            R"({"a":1,"list":[1,{},[],"s",null,false],"b":true,"o":{"x":"y"},"z":"\u003c"})");
}

TEST(JSONWriter, WritesNumbersAndTimes) {
  Writer w;
  TimePoint t;
  t.unix_seconds = 1738343109;
  t.nanos = 521800000;
  t.offset_seconds = 3600;
  t.utc = false;
  w.BeginArray()
      .Int(std::numeric_limits<std::int64_t>::min())
      .Int(0)
      .UInt(std::numeric_limits<std::uint64_t>::max())
      .Time(TimePoint{})
      .Time(t)
      .EndArray();
  EXPECT_EQ(
      w.Text(),
      R"([-9223372036854775808,0,18446744073709551615,"0001-01-01T00:00:00Z","2025-01-31T18:05:09.5218+01:00"])");
}

TEST(JSONWriter, EscapesKeys) {
  Writer w;
  w.BeginObject().Member("a&b", "").EndObject();
  EXPECT_EQ(w.Text(), R"({"a\u0026b":""})");
}

}  // namespace
}  // namespace kvt::json
