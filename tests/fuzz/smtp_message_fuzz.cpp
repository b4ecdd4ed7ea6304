// The message that send builds, read back the way the program reads fetched mail: its Subject
// header decodes to the subject that was given (line breaks as blanks) and its MIME body to the
// body (line ends compared as LF), plain or HTML. Subjects and bodies are UTF-8, as the JSON
// reader hands them over.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "json/utf8.h"
#include "mail/mime/encoded_words.h"
#include "mail/mime/mime.h"
#include "mail/smtp/smtp_message.h"

namespace {

// The Subject field's value with its folding removed (RFC 5322 §2.2.3).
std::string subjectOf(std::string_view message) {
  const std::string_view head = message.substr(0, message.find("\r\n\r\n"));
  const std::string_view tag = "\r\nSubject: ";
  const auto at = head.find(tag);
  KVT_CHECK(at != std::string_view::npos);
  std::string value;
  for (std::size_t i = at + tag.size(); i < head.size(); ++i) {
    if (head.substr(i, 2) == "\r\n") {
      if (i + 2 >= head.size() || (head[i + 2] != ' ' && head[i + 2] != '\t')) break;
      ++i;
      continue;
    }
    value += head[i];
  }
  return value;
}

std::string withLF(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  kvt::SendEmailRequest request;
  request.To = "someone@example.org";
  request.HTML = in.ConsumeBool();
  request.Subject = kvt::json::ToValidUTF8(in.ConsumeRandomLengthString(300));
  request.Body = kvt::json::ToValidUTF8(in.ConsumeRemainingBytesAsString());

  kvt::TimePoint date;
  date.unix_seconds = 1781521402;
  date.offset_seconds = 3600;
  date.utc = false;
  const std::string message = kvt::mail::buildSMTPMessage("me@example.org", request, date, "fuzz");

  std::string subject = request.Subject;
  for (char& c : subject)
    if (c == '\r' || c == '\n') c = ' ';
  // An ASCII subject goes out as it is, so one that holds an encoded word of its own
  // ("=?UTF-8?B?QQ==?=") reads back decoded; the builder keeps that form on purpose.
  const bool lookalike =
      subject.find("=?") != std::string::npos &&
      std::all_of(subject.begin(), subject.end(), [](char c) { return (c & 0x80) == 0; });
  if (!lookalike) KVT_CHECK(kvt::mail::DecodeHeaderText(subjectOf(message)) == subject);

  const auto bodies = kvt::mail::parseMIMEMessage(message);
  KVT_CHECK(withLF(request.HTML ? bodies.html : bodies.text) == withLF(request.Body));
  KVT_CHECK((request.HTML ? bodies.text : bodies.html).empty());
  return 0;
}
