#pragma once
// SMTP replies (RFC 5321 §4.2): one or more lines "ddd-text" ending with "ddd text". The parser
// works on bytes in memory and says whether they hold a whole reply yet.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kvt::mail {

struct SMTPReply {
  int code = 0;
  std::vector<std::string> lines;  // the text of each line, after the code and separator

  // "535 5.7.8 Authentication credentials invalid": the code, a blank and the lines joined by LF.
  std::string Text() const;
  // Keywords of an EHLO reply (every line but the first), upper-cased first words.
  bool Advertises(std::string_view keyword) const;
};

struct SMTPReplyParse {
  enum class State { complete, needMore, failed };
  State state = State::needMore;
  std::size_t used = 0;  // bytes of the input that the complete reply took
  SMTPReply reply;       // when complete
  std::string error;     // when failed
};

// Reads one reply from the start of bytes. Lines end with CRLF (a bare LF is accepted).
SMTPReplyParse parseSMTPReply(std::string_view bytes);

}  // namespace kvt::mail
