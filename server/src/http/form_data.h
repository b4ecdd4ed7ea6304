#pragma once
// multipart/form-data request bodies (RFC 7578): the boundary from the Content-Type, then the
// parts with their names, file names, types and bytes. Pure; bytes may arrive in pieces of any
// size, and the result is the same however the body was cut.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace kvt::http {

struct FormPart {
  std::string name;
  std::optional<std::string> filename;  // set for a file, even when empty
  std::string content_type;             // as sent; empty when the part has none
  std::string value;                    // the bytes, undecoded
};

// The boundary of "multipart/form-data; boundary=..." (quoted or not, 1 to 70 characters), or
// nothing when the type is another or the boundary is missing or malformed.
std::optional<std::string> FormDataBoundary(std::string_view content_type);

class FormDataParser {
 public:
  static constexpr std::size_t kMaxParts = 1000;
  static constexpr std::size_t kMaxHeaderBytes = 16 * 1024;  // one part's header block

  explicit FormDataParser(std::string boundary);

  // Takes the next bytes of the body. After an error or the closing delimiter, more bytes
  // change nothing (text after the close is the epilogue, ignored).
  void Feed(std::string_view bytes);
  // After the last bytes: the parts, or "invalid form data: <why>".
  Result<std::vector<FormPart>> Finish();

 private:
  enum class Stage { preamble, after_delimiter, headers, body, done, failed };

  void run();
  bool readPreamble();
  bool readAfterDelimiter();
  bool readHeaders();
  bool readBody();
  void fail(std::string why);

  std::string delimiter_;  // "\r\n--" + boundary
  Stage stage_ = Stage::preamble;
  std::string pending_;  // bytes not yet decided
  std::vector<FormPart> parts_;
  std::string error_;
};

// The whole body at once.
Result<std::vector<FormPart>> ParseFormData(std::string_view body, std::string_view boundary);

}  // namespace kvt::http
