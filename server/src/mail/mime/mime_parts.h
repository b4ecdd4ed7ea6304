#pragma once
// Pieces of MIME reading that other mail code may reuse: the media-type parser, the removal of
// a transfer encoding, and charset conversion of a buffer in place.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kvt::mail {

// Parameter names in lower case; RFC 2231 sections joined, percent-decoded, converted to UTF-8.
using MediaParams = std::map<std::string, std::string, std::less<>>;

struct MediaType {
  std::string type;  // "type/subtype" in lower case
  MediaParams params;

  // The parameter's value, or empty when absent.
  std::string_view Param(std::string_view name) const;
};

// Parses a Content-Type value (RFC 2045 §5.1, RFC 2231). Empty when the type or a parameter is
// malformed. Comments are skipped; an unquoted value may hold any character but ';', '"',
// '(' and white space, as some mailers send "boundary=----=_Part_1" without quotes.
std::optional<MediaType> ParseMediaType(std::string_view value);

struct ContentDisposition {
  std::string type;  // "attachment", "inline"... in lower case
  MediaParams params;

  std::string_view Param(std::string_view name) const;
};

// Parses a Content-Disposition value (RFC 2183, RFC 2231). Empty without a type; the parameters
// before a malformed one are kept, since mailers write file names carelessly.
std::optional<ContentDisposition> ParseContentDisposition(std::string_view value);

// Removes "base64" or "quoted-printable" (any letter case); any other encoding is identity.
std::string DecodeTransferEncoding(std::string_view body, std::string_view encoding);

// RFC 2045 §6.8: characters outside the alphabet (line breaks, stray bytes) are ignored and
// decoding ends at the padding; a missing padding is tolerated.
std::string DecodeBase64(std::string_view text);

// RFC 2045 §6.7: soft line breaks removed, "=XX" decoded, white space at a line's end dropped;
// a malformed escape stays as sent.
std::string DecodeQuotedPrintable(std::string_view text);

// Converts the bytes to UTF-8 in place. Returns false, bytes untouched, when the charset is
// unknown or the bytes do not convert. UTF-8 and US-ASCII (and no charset) are left as they are.
bool ConvertToUTF8(std::string& bytes, std::string_view charset);

}  // namespace kvt::mail
