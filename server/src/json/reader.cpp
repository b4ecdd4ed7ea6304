#include "json/reader.h"

#include <boost/json/parse_options.hpp>
#include <boost/json/stream_parser.hpp>
#include <boost/json/value.hpp>
#include <charconv>

#include "json/utf8.h"

namespace kvt::json {

namespace bj = boost::json;

Fields& Fields::String(std::string key, std::string& out) {
  fields_.push_back({std::move(key), &out});
  return *this;
}
Fields& Fields::Int(std::string key, std::int64_t& out) {
  fields_.push_back({std::move(key), &out});
  return *this;
}
Fields& Fields::Bool(std::string key, bool& out) {
  fields_.push_back({std::move(key), &out});
  return *this;
}
Fields& Fields::OptionalInt(std::string key, std::optional<std::int64_t>& out) {
  fields_.push_back({std::move(key), &out});
  return *this;
}
Fields& Fields::OptionalBool(std::string key, std::optional<bool>& out) {
  fields_.push_back({std::move(key), &out});
  return *this;
}
Fields& Fields::Object(std::string key, const Fields& nested) {
  fields_.push_back({std::move(key), &nested});
  return *this;
}

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  }
  return true;
}

const Fields::Field* findField(const Fields& fields, std::string_view key) {
  for (const auto& f : fields.Members()) {
    if (f.key == key) return &f;
  }
  for (const auto& f : fields.Members()) {
    if (equalFoldASCII(f.key, key)) return &f;
  }
  return nullptr;
}

std::string numberText(const bj::value& v) {
  char buf[64];
  std::to_chars_result r{};
  if (v.is_int64()) {
    r = std::to_chars(buf, buf + sizeof buf, v.get_int64());
  } else if (v.is_uint64()) {
    r = std::to_chars(buf, buf + sizeof buf, v.get_uint64());
  } else {
    r = std::to_chars(buf, buf + sizeof buf, v.get_double());
  }
  return std::string(buf, r.ptr);
}

// How the decoder names a JSON value that does not fit its field.
std::string describe(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::string:
      return "string";
    case bj::kind::bool_:
      return "bool";
    case bj::kind::array:
      return "array";
    case bj::kind::object:
      return "object";
    case bj::kind::null:
      return "null";
    default:
      return "number";
  }
}

std::string_view shortTypeName(std::string_view qualified) {
  const auto dot = qualified.rfind('.');
  return dot == std::string_view::npos ? qualified : qualified.substr(dot + 1);
}

class Decoder {
 public:
  void object(const bj::object& obj, const Fields& fields, const std::string& path) {
    for (const auto& member : obj) {
      const Fields::Field* f = findField(fields, member.key());
      if (f == nullptr) continue;  // unknown keys are ignored
      const std::string field_path = path.empty() ? f->key : path + "." + f->key;
      apply(member.value(), *f, fields, field_path);
    }
  }

  std::optional<std::string> error;

 private:
  void typeError(std::string value_desc, const Fields& owner, const std::string& path,
                 std::string_view type) {
    if (error) return;  // the first one is reported
    error = "json: cannot unmarshal " + value_desc + " into Go struct field " +
            std::string(shortTypeName(owner.TypeName())) + "." + path + " of type " +
            std::string(type);
  }

  void apply(const bj::value& v, const Fields::Field& f, const Fields& owner,
             const std::string& path) {
    struct Visitor {
      Decoder& d;
      const bj::value& v;
      const Fields& owner;
      const std::string& path;

      void operator()(std::string* out) const {
        if (v.is_null()) return;
        if (!v.is_string()) return d.typeError(describe(v), owner, path, "string");
        *out = ToValidUTF8(v.get_string());
      }
      void operator()(std::int64_t* out) const {
        if (v.is_null()) return;
        if (auto n = integer()) *out = *n;
      }
      void operator()(bool* out) const {
        if (v.is_null()) return;
        if (!v.is_bool()) return d.typeError(describe(v), owner, path, "bool");
        *out = v.get_bool();
      }
      void operator()(std::optional<std::int64_t>* out) const {
        if (v.is_null()) {
          out->reset();
          return;
        }
        if (auto n = integer()) *out = *n;
      }
      void operator()(std::optional<bool>* out) const {
        if (v.is_null()) {
          out->reset();
          return;
        }
        if (!v.is_bool()) return d.typeError(describe(v), owner, path, "bool");
        *out = v.get_bool();
      }
      void operator()(const Fields* nested) const {
        if (v.is_null()) return;
        if (!v.is_object()) return d.typeError(describe(v), owner, path, nested->TypeName());
        d.object(v.get_object(), *nested, path);
      }

      // Only an integer literal that fits 64 bits: 1.5, 1e3 and 9000.0 are not integers.
      std::optional<std::int64_t> integer() const {
        if (v.is_int64()) return v.get_int64();
        if (v.is_uint64() || v.is_double()) {
          d.typeError("number " + numberText(v), owner, path, "int");
        } else {
          d.typeError(describe(v), owner, path, "int");
        }
        return std::nullopt;
      }
    };
    std::visit(Visitor{*this, v, owner, path}, f.target);
  }
};

}  // namespace

std::optional<std::string> Decode(std::string_view text, const Fields& fields) {
  bj::parse_options opts;
  opts.allow_invalid_utf8 = true;  // invalid bytes become U+FFFD in the decoded strings
  opts.max_depth = 10000;
  bj::stream_parser parser({}, opts);
  boost::system::error_code ec;
  const std::size_t used = parser.write_some(text.data(), text.size(), ec);
  if (!ec && !parser.done()) {
    bool blank = true;
    for (char c : text) blank = blank && isBlank(c);
    if (blank) return std::string("EOF");
    parser.finish(ec);
    if (ec == bj::error::incomplete) return std::string("unexpected EOF");
  }
  if (ec) return "invalid JSON at offset " + std::to_string(used) + ": " + ec.message();

  const bj::value value = parser.release();
  if (value.is_null()) return std::nullopt;
  if (!value.is_object()) {
    return "json: cannot unmarshal " + describe(value) + " into Go value of type " +
           fields.TypeName();
  }
  Decoder d;
  d.object(value.get_object(), fields, "");
  return d.error;
}

}  // namespace kvt::json
