// The JSON writer, driven through its whole interface by the input: the text it writes is one
// well-formed JSON value (checked with Boost.JSON), and the fields that the program's reader
// decodes come back with the values written (strings made valid UTF-8).
#include <fuzzer/FuzzedDataProvider.h>

#include <boost/json/parse.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz_check.h"
#include "json/reader.h"
#include "json/utf8.h"
#include "json/writer.h"

namespace {

// Writes a value of any shape, at most `depth` containers deep; returns its model as Boost.JSON.
boost::json::value writeAny(FuzzedDataProvider& in, kvt::json::Writer& w, int depth) {
  switch (in.ConsumeIntegralInRange<int>(0, depth > 0 ? 7 : 5)) {
    case 0: {
      const std::string s = in.ConsumeRandomLengthString(64);
      w.String(s);
      return boost::json::string(kvt::json::ToValidUTF8(s));
    }
    case 1: {
      const auto v = in.ConsumeIntegral<std::int64_t>();
      w.Int(v);
      return v;
    }
    case 2: {
      const auto v = in.ConsumeIntegral<std::uint64_t>();
      w.UInt(v);
      return v;
    }
    case 3: {
      const bool v = in.ConsumeBool();
      w.Bool(v);
      return v;
    }
    case 4:
      w.Null();
      return nullptr;
    case 5: {
      kvt::TimePoint t;
      t.unix_seconds = in.ConsumeIntegralInRange<std::int64_t>(-62135596800, 253402300799);
      t.nanos = in.ConsumeIntegralInRange<std::int32_t>(0, 999999999);
      t.offset_seconds = 60 * in.ConsumeIntegralInRange<std::int32_t>(-1439, 1439);
      t.utc = in.ConsumeBool();
      if (t.utc) t.offset_seconds = 0;
      w.Time(t);
      return nullptr;  // a string; its text is the time writer's to check
    }
    case 6: {
      boost::json::array a;
      w.BeginArray();
      for (int n = in.ConsumeIntegralInRange<int>(0, 4); n > 0; --n)
        a.push_back(writeAny(in, w, depth - 1));
      w.EndArray();
      return a;
    }
    default: {
      boost::json::object o;
      w.BeginObject();
      for (int n = in.ConsumeIntegralInRange<int>(0, 4); n > 0; --n) {
        const std::string key = in.ConsumeRandomLengthString(16);
        w.Key(key);
        auto v = writeAny(in, w, depth - 1);
        // A repeated key: the reader keeps the last.
        o[kvt::json::ToValidUTF8(key)] = std::move(v);
      }
      w.EndObject();
      return o;
    }
  }
}

// Compares written and read values; times are only checked to be strings.
bool same(const boost::json::value& model, const boost::json::value& got) {
  if (model.is_null()) return got.is_null() || got.is_string();
  if (model.is_array()) {
    if (!got.is_array() || got.as_array().size() != model.as_array().size()) return false;
    for (std::size_t i = 0; i < model.as_array().size(); ++i)
      if (!same(model.as_array()[i], got.as_array()[i])) return false;
    return true;
  }
  if (model.is_object()) {
    if (!got.is_object()) return false;
    for (const auto& [k, v] : model.as_object()) {
      const auto* g = got.as_object().if_contains(k);
      if (g == nullptr || !same(v, *g)) return false;
    }
    return true;
  }
  if (model.is_uint64() && got.is_int64())
    return got.as_int64() >= 0 && static_cast<std::uint64_t>(got.as_int64()) == model.as_uint64();
  if (model.is_int64() && got.is_uint64())
    return model.as_int64() >= 0 && static_cast<std::uint64_t>(model.as_int64()) == got.as_uint64();
  return model == got;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);

  // Any value: one well-formed JSON text that reads back as what was written.
  {
    kvt::json::Writer w;
    const boost::json::value model = writeAny(in, w, 4);
    boost::system::error_code ec;
    const boost::json::value got = boost::json::parse(w.Text(), ec);
    KVT_CHECK(!ec);
    KVT_CHECK(same(model, got));
  }

  // A record as the program's reader decodes it.
  std::string s = in.ConsumeRandomLengthString(128);
  const std::int64_t i = in.ConsumeIntegral<std::int64_t>();
  const bool b = in.ConsumeBool();
  const std::optional<std::int64_t> oi =
      in.ConsumeBool() ? std::optional<std::int64_t>(in.ConsumeIntegral<std::int64_t>())
                       : std::nullopt;
  const std::string nested = in.ConsumeRemainingBytesAsString();
  kvt::json::Writer w;
  w.BeginObject().Member("s", s).Member("i", i).Member("b", b);
  w.Key("oi");
  if (oi)
    w.Int(*oi);
  else
    w.Null();
  w.Key("n").BeginObject().Member("s", nested).EndObject();
  w.EndObject();

  std::string gotS, gotNested;
  std::int64_t gotI = 0;
  bool gotB = !b;
  std::optional<std::int64_t> gotOI = 7;
  kvt::json::Fields inner("fuzz.Nested");
  inner.String("s", gotNested);
  kvt::json::Fields outer("fuzz.Record");
  outer.String("s", gotS)
      .Int("i", gotI)
      .Bool("b", gotB)
      .OptionalInt("oi", gotOI)
      .Object("n", inner);
  KVT_CHECK(!kvt::json::Decode(w.Text(), outer).has_value());
  KVT_CHECK(gotS == kvt::json::ToValidUTF8(s) && gotI == i && gotB == b && gotOI == oi &&
            gotNested == kvt::json::ToValidUTF8(nested));
  return 0;
}
