#pragma once
// IMAP4rev1 server responses (RFC 3501 §7) read from bytes. The parser owns no socket: it is fed
// whatever arrived and says when one whole response is in, how many bytes that took, or that the
// bytes are not IMAP. Literals are gathered straight into the string that ends up in the parsed
// value, so a message body is stored once.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvt::mail::imap {

// One item of a response as sent: an atom (numbers included), a string (quoted or literal),
// NIL or a parenthesised list.
struct Value {
  enum class Kind { Atom, String, Nil, List };
  Kind kind = Kind::Nil;
  std::string text;
  std::vector<Value> list;

  bool IsList() const { return kind == Kind::List; }
  // A string, an atom or NIL ("") as text.
  const std::string& Text() const { return text; }
  std::optional<std::uint32_t> Number() const;
};

// RFC 3501 §7.4.2: an envelope address. A NIL host marks a group (RFC 2822 group syntax).
struct Address {
  std::string name;
  std::string adl;
  std::string mailbox;
  std::string host;
  bool group_marker = false;  // NIL host: the start or the end of a group
};

struct Envelope {
  std::string date;
  std::string subject;
  std::vector<Address> from, sender, reply_to, to, cc, bcc;
  std::string in_reply_to;
  std::string message_id;
};

// A BODY[section]<origin> item; data is absent for NIL.
struct BodySection {
  std::string section;  // the text between the brackets, as sent
  std::optional<std::uint32_t> origin;
  std::optional<std::string> data;
};

// RFC 3501 §7.4.2 BODYSTRUCTURE, reduced to what decides whether a message has attachments.
struct BodyPart {
  std::string type;         // lower case: "text", "multipart", "image", ...
  std::string subtype;      // lower case
  std::string disposition;  // lower case: "attachment", "inline" or ""
  bool has_filename = false;  // a "name" or "filename" parameter
  std::vector<BodyPart> parts;  // multipart children
};

struct FetchData {
  std::uint32_t number = 0;
  std::optional<std::uint32_t> uid;
  std::optional<std::uint64_t> size;  // RFC822.SIZE
  std::optional<Envelope> envelope;
  std::optional<std::vector<std::string>> flags;  // system flags in canonical case
  std::optional<BodyPart> structure;              // BODYSTRUCTURE
  std::vector<BodySection> sections;
};

// RFC 3501 §7.2.2 LIST: one mailbox, its name as sent (modified UTF-7).
struct ListEntry {
  std::vector<std::string> attributes;  // as sent: "\\Noselect", "\\Sent", ...
  std::string delimiter;                // "" for NIL
  std::string name;
};

// RFC 3501 §7.2.4 STATUS.
struct StatusData {
  std::string mailbox;
  std::optional<std::uint32_t> messages;
  std::optional<std::uint32_t> unseen;
};

struct ResponseCode {
  std::string name;               // upper case: "BADCHARSET", "CAPABILITY", ...
  std::vector<std::string> args;  // the words after the name, parentheses dropped
};

struct Response {
  enum class Type { Continuation, Tagged, Untagged };
  Type type = Type::Untagged;
  std::string tag;     // tagged responses
  std::string status;  // "OK", "NO", "BAD", "PREAUTH", "BYE" (upper case); empty for data
  std::optional<ResponseCode> code;
  std::string text;  // the human-readable text of a status or continuation response

  // Untagged data responses.
  std::string name;          // "CAPABILITY", "EXISTS", "SEARCH", "FETCH", ... (upper case)
  std::uint32_t number = 0;  // EXISTS, RECENT, EXPUNGE, FETCH
  std::vector<std::string> capabilities;
  std::vector<std::uint32_t> search;
  std::optional<FetchData> fetch;
  std::optional<ListEntry> list;
  std::optional<StatusData> status_data;

  bool IsStatus() const { return !status.empty(); }
};

// Brings the system flag names (RFC 3501 §2.3.2) into their canonical case: \seen -> \Seen.
std::string CanonicalFlag(std::string_view flag);

// Takes the bytes of chosen literals as they arrive instead of the parser keeping them, so a
// large body part can be decoded on the way in. A diverted literal reads as an empty string.
class LiteralSink {
 public:
  virtual ~LiteralSink() = default;
  // The response line that announces the literal, "{n}" included.
  virtual bool Accept(std::string_view line) = 0;
  virtual void Write(std::string_view bytes) = 0;
};

class ResponseParser {
 public:
  enum class State { Complete, NeedMore, Error };
  struct Outcome {
    State state;
    std::size_t used;  // bytes of data taken; on Complete the rest belongs to the next response
  };

  // Feeds bytes. On Complete, Take() returns the response and the parser starts afresh.
  Outcome Consume(const char* data, std::size_t size);
  Response Take();
  const std::string& ErrorText() const { return error_; }
  // nullptr: every literal is kept (the default).
  void DivertLiterals(LiteralSink* sink) { sink_ = sink; }

 private:
  bool endLine();
  void reset();

  std::vector<std::string> lines_;     // the response's lines without CRLF, split at literals
  std::vector<std::string> literals_;  // literals_[i] follows lines_[i]
  std::size_t literal_left_ = 0;
  bool in_literal_ = false;
  bool diverting_ = false;
  LiteralSink* sink_ = nullptr;
  bool complete_ = false;
  std::optional<Response> parsed_;
  std::string error_;
};

// Parses one whole response given as lines split at literals (the framing above). Exposed for
// the tests; the parser calls it once a response is complete.
std::optional<Response> ParseResponse(std::vector<std::string>& lines,
                                      std::vector<std::string>& literals, std::string* error);

}  // namespace kvt::mail::imap
