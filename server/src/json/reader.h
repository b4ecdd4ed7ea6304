#pragma once
// Decoding of JSON text into plain fields, the way the configuration file and request bodies
// are read: only the first JSON value is read, keys match a field by exact name first and
// otherwise without regard to ASCII case, unknown keys are ignored, null leaves a field as it
// was, and a value of the wrong type leaves its field alone while the others still apply.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kvt::json {

class Fields;

// The fields of one JSON object that decoding may fill, in declaration order.
class Fields {
 public:
  // type_name names the record in error texts, qualified as "config.ServerConfig".
  explicit Fields(std::string type_name) : type_name_(std::move(type_name)) {}

  Fields& String(std::string key, std::string& out);
  Fields& Int(std::string key, std::int64_t& out);
  Fields& Bool(std::string key, bool& out);
  // null resets these to empty.
  Fields& OptionalInt(std::string key, std::optional<std::int64_t>& out);
  Fields& OptionalBool(std::string key, std::optional<bool>& out);
  // A nested object; nested must outlive this.
  Fields& Object(std::string key, const Fields& nested);

  using Target = std::variant<std::string*, std::int64_t*, bool*, std::optional<std::int64_t>*,
                              std::optional<bool>*, const Fields*>;
  struct Field {
    std::string key;
    Target target;
  };
  const std::vector<Field>& Members() const { return fields_; }
  const std::string& TypeName() const { return type_name_; }

 private:
  std::string type_name_;
  std::vector<Field> fields_;
};

// Reads the first JSON value of text into fields; nothing after that value is read.
// The value must be an object (or null, which changes nothing).
// Returns nullopt on success, else the error text:
// - text that is empty, cut off or not well-formed: nothing is applied ("EOF",
//   "unexpected EOF", "invalid JSON at offset 5: syntax error");
// - a value of the wrong type: every other field is still applied and the first such error is
//   returned ("json: cannot unmarshal string into Go struct field ServerConfig.server.port of
//   type int").
std::optional<std::string> Decode(std::string_view text, const Fields& fields);

}  // namespace kvt::json
