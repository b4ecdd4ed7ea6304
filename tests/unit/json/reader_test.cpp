#include "json/reader.h"

#include <gtest/gtest.h>

namespace kvt::json {
namespace {

// A small record with one field of every kind.
struct Sample {
  std::string s = "keep";
  std::int64_t i = 7;
  bool b = false;
  std::optional<std::int64_t> oi;
  std::optional<bool> ob;
  std::string inner = "in";
};

struct Outcome {
  std::optional<std::string> error;
  Sample v;
};

Outcome DecodeSample(std::string_view text) {
  Outcome o;
  Fields inner("test.Inner");
  inner.String("name", o.v.inner);
  Fields f("test.Sample");
  f.String("s", o.v.s)
      .Int("i", o.v.i)
      .Bool("b", o.v.b)
      .OptionalInt("oi", o.v.oi)
      .OptionalBool("ob", o.v.ob);
  f.Object("inner", inner);
  o.error = Decode(text, f);
  return o;
}

TEST(JSONReader, ReadsFieldsOfEveryKind) {
  const Outcome o =
      DecodeSample(R"({"s":"x","i":-42,"b":true,"oi":0,"ob":false,"inner":{"name":"n"}})");
  ASSERT_FALSE(o.error) << *o.error;
  EXPECT_EQ(o.v.s, "x");
  EXPECT_EQ(o.v.i, -42);
  EXPECT_TRUE(o.v.b);
  EXPECT_EQ(o.v.oi, 0);
  EXPECT_EQ(o.v.ob, false);
  EXPECT_EQ(o.v.inner, "n");
}

TEST(JSONReader, ReadsOnlyTheFirstValue) {
  for (const char* text : {R"({"i":1} {"i":2})", R"({"i":1}})", R"({"i":1}garbage)",
                           "{\"i\":1}\n\x01\xff", R"( {"i":1}[)"}) {
    const Outcome o = DecodeSample(text);
    EXPECT_FALSE(o.error) << text;
    EXPECT_EQ(o.v.i, 1) << text;
  }
}

TEST(JSONReader, MatchesKeysExactlyThenWithoutCase) {
  struct Case {
    const char* text;
    std::int64_t i;
    const char* s;
  };
  const Case cases[] = {
      {R"({"I":3,"S":"up"})", 3, "up"},
      {R"({"i":1,"I":2})", 2, "keep"},  // later keys win, as they come
      {R"({"I":2,"i":1})", 1, "keep"},
      {R"({"\u0069":5})", 5, "keep"},  // the key is compared after unescaping
      {R"({"ii":5,"i ":6,"":7})", 7, "keep"},
  };
  for (const auto& c : cases) {
    const Outcome o = DecodeSample(c.text);
    EXPECT_FALSE(o.error) << c.text;
    EXPECT_EQ(o.v.i, c.i) << c.text;
    EXPECT_EQ(o.v.s, c.s) << c.text;
  }
}

TEST(JSONReader, NullLeavesFieldsAndResetsOptionals) {
  Outcome o = DecodeSample(R"({"s":null,"i":null,"b":null,"oi":null,"ob":null,"inner":null})");
  EXPECT_FALSE(o.error);
  EXPECT_EQ(o.v.s, "keep");
  EXPECT_EQ(o.v.i, 7);
  EXPECT_FALSE(o.v.oi.has_value());
  EXPECT_FALSE(o.v.ob.has_value());
  EXPECT_EQ(o.v.inner, "in");
  o = DecodeSample("null");
  EXPECT_FALSE(o.error);
  EXPECT_EQ(o.v.i, 7);
}

TEST(JSONReader, WrongTypesKeepTheirFieldAndReportTheFirst) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"i":"9000","s":"x"})",
       "json: cannot unmarshal string into Go struct field Sample.i of type int"},
      {R"({"i":1.5,"s":"x"})",
       "json: cannot unmarshal number 1.5 into Go struct field Sample.i of type int"},
      {R"({"i":9000.0,"s":"x"})", nullptr},
      {R"({"i":1e3,"s":"x"})", nullptr},
      {R"({"i":-1E0,"s":"x"})", nullptr},
      {R"({"i":true,"s":"x"})",
       "json: cannot unmarshal bool into Go struct field Sample.i of type int"},
      {R"({"i":9223372036854775808,"s":"x"})", nullptr},
      {R"({"i":-9223372036854775809,"s":"x"})", nullptr},
      {R"({"i":[1],"s":"x"})",
       "json: cannot unmarshal array into Go struct field Sample.i of type int"},
      {R"({"s":"x","b":1})",
       "json: cannot unmarshal number into Go struct field Sample.b of type bool"},
      {R"({"s":"x","ob":"true"})", nullptr},
      {R"({"s":"x","oi":false})", nullptr},
      {R"({"s":"x","inner":"n"})",
       "json: cannot unmarshal string into Go struct field Sample.inner of type test.Inner"},
      {R"({"s":"x","inner":{"name":1}})",
       "json: cannot unmarshal number into Go struct field Inner.inner.name of type string"},
      {R"({"i":"a","b":"b","s":"x"})",
       "json: cannot unmarshal string into Go struct field Sample.i of type int"},
  };
  for (const auto& c : cases) {
    const Outcome o = DecodeSample(c.text);
    ASSERT_TRUE(o.error) << c.text;
    if (c.error) {
      EXPECT_EQ(*o.error, c.error);
    }
    EXPECT_EQ(o.v.s, "x") << c.text;  // the other fields still apply
    EXPECT_EQ(o.v.i, 7) << c.text;
    EXPECT_FALSE(o.v.oi.has_value());
    EXPECT_FALSE(o.v.ob.has_value());
  }
}

TEST(JSONReader, RejectsTextThatIsNotAnObject) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"", "EOF"},
      {" \n\t", "EOF"},
      {R"({"i":1)", "unexpected EOF"},
      {R"({"i":1,)", "unexpected EOF"},
      {R"("abc)", "unexpected EOF"},
      {"tru", "unexpected EOF"},
      {"[1,2]", "json: cannot unmarshal array into Go value of type test.Sample"},
      {R"("s")", "json: cannot unmarshal string into Go value of type test.Sample"},
      {"42", "json: cannot unmarshal number into Go value of type test.Sample"},
      {"true", "json: cannot unmarshal bool into Go value of type test.Sample"},
      {R"({"i":1,})", nullptr},
      {R"({'i':1})", nullptr},
      {R"({"i":01})", nullptr},
      {"{\"s\":\"a\nb\"}", nullptr},
      {R"({"i":1 /* c */})", nullptr},
      {"x", nullptr},
  };
  for (const auto& c : cases) {
    const Outcome o = DecodeSample(c.text);
    ASSERT_TRUE(o.error) << c.text;
    if (c.error) {
      EXPECT_EQ(*o.error, c.error) << c.text;
    } else {
      EXPECT_TRUE(o.error->starts_with("invalid JSON at offset ")) << *o.error;
    }
    EXPECT_EQ(o.v.i, 7) << c.text;  // nothing applied
  }
}

TEST(JSONReader, StringsComeOutAsValidUTF8) {
  EXPECT_EQ(DecodeSample("{\"s\":\"a\xff"
                         "b\"}")
                .v.s,
            "a\uFFFDb");
  EXPECT_EQ(DecodeSample(R"({"s":"\u00e9\ud83d\ude00\u003c\n"})").v.s, "\u00e9\U0001F600<\n");
  EXPECT_EQ(DecodeSample(R"({"s":"\u0000"})").v.s, std::string(1, '\0'));
}

TEST(JSONReader, DeepNestingOfUnknownMembersIsRead) {
  std::string text = R"({"x":)" + std::string(500, '[') + std::string(500, ']') + R"(,"i":3})";
  const Outcome o = DecodeSample(text);
  EXPECT_FALSE(o.error);
  EXPECT_EQ(o.v.i, 3);
}

}  // namespace
}  // namespace kvt::json
