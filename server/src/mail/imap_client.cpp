#include "mail/imap_client.h"

#include <algorithm>
#include <utility>

namespace kvt::mail::imap {
namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

bool equalsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto up = [](char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; };
           return up(x) == up(y);
         });
}

// The cause of a refused command: its human-readable text.
Error refusal(const Response& r) { return Error(r.text); }

}  // namespace

Client::Client(Transport& transport) : transport_(transport), buffer_(kReadChunk) {}

Error Client::fail(Error e) {
  usable_ = false;
  return e;
}

Status Client::write(std::string_view bytes) {
  if (Status s = transport_.Write(bytes)) return fail(std::move(*s));
  return std::nullopt;
}

Result<Response> Client::next() {
  while (true) {
    if (start_ < end_) {
      auto o = parser_.Consume(buffer_.data() + start_, end_ - start_);
      start_ += o.used;
      if (o.state == ResponseParser::State::Complete) {
        Response r = parser_.Take();
        // RFC 3501 §7.1.5: the server is about to close the connection.
        if (r.type == Response::Type::Untagged && r.status == "BYE") {
          bye_text_ = r.text.empty() ? "server said BYE" : r.text;
          usable_ = false;
        }
        return r;
      }
      if (o.state == ResponseParser::State::Error) {
        return fail(Error("malformed server response: " + parser_.ErrorText()));
      }
    }
    start_ = end_ = 0;
    auto n = transport_.ReadSome(buffer_.data(), buffer_.size());
    if (!n) {
      // After BYE the server's words explain the closed connection better than "EOF".
      if (!bye_text_.empty()) return fail(Error(bye_text_));
      return fail(n.error());
    }
    end_ = *n;
  }
}

Result<Response> Client::run(Command cmd, const UntaggedHandler& on_untagged) {
  if (!usable_) return Error(bye_text_.empty() ? "connection closed" : bye_text_);
  if (Status s = write(cmd.parts[0])) return *s;
  std::size_t part = 1;
  while (true) {
    auto r = next();
    if (!r) return r.error();
    switch (r->type) {
      case Response::Type::Continuation:
        // RFC 3501 §7.5: the server is ready for the literal we announced.
        if (part < cmd.parts.size()) {
          if (Status s = write(cmd.parts[part++])) return *s;
        }
        break;
      case Response::Type::Tagged:
        // A tagged answer before all literals went means the server refused the command.
        if (r->tag == cmd.tag) return r;
        break;
      case Response::Type::Untagged:
        if (on_untagged) on_untagged(*r);
        break;
    }
  }
}

Status Client::Greet() {
  auto r = next();
  if (!r) return r.error();
  if (r->type != Response::Type::Untagged || (r->status != "OK" && r->status != "PREAUTH")) {
    usable_ = false;
    if (r->status == "BYE") return Error(r->text.empty() ? "server said BYE" : r->text);
    return Error("unexpected greeting");
  }
  if (r->code && r->code->name == "CAPABILITY") capabilities_ = r->code->args;
  return std::nullopt;
}

bool Client::LoginDisabled() const {
  return std::any_of(capabilities_.begin(), capabilities_.end(),
                     [](const std::string& c) { return equalsNoCase(c, "LOGINDISABLED"); });
}

Status Client::Login(std::string_view user, std::string_view password) {
  // RFC 3501 §6.2.3: a server that advertises LOGINDISABLED rejects LOGIN; the password is not
  // sent to it at all.
  if (LoginDisabled()) return Error("the server does not accept LOGIN (LOGINDISABLED)");
  auto r = run(writer_.Begin("LOGIN").String(user).String(password).Done(), nullptr);
  if (!r) return r.error();
  if (r->status != "OK") return refusal(*r);
  return std::nullopt;
}

Result<std::uint32_t> Client::Select(std::string_view mailbox) {
  std::uint32_t exists = 0;
  auto r = run(writer_.Begin("SELECT").String(mailbox).Done(), [&](Response& u) {
    if (u.name == "EXISTS") exists = u.number;
  });
  if (!r) return r.error();
  if (r->status != "OK") return refusal(*r);
  return exists;
}

Result<std::vector<std::uint32_t>> Client::SearchText(std::string_view query) {
  std::vector<std::uint32_t> found;
  auto collect = [&](Response& u) {
    if (u.name == "SEARCH") found.insert(found.end(), u.search.begin(), u.search.end());
  };
  auto r = run(writer_.Begin("SEARCH CHARSET UTF-8 TEXT").String(query).Done(), collect);
  if (!r) return r.error();
  if (r->status != "OK" && r->code && r->code->name == "BADCHARSET") {
    // RFC 3501 §6.4.4: the server knows no UTF-8; the second answer stands.
    found.clear();
    r = run(writer_.Begin("SEARCH CHARSET US-ASCII TEXT").String(query).Done(), collect);
    if (!r) return r.error();
  }
  if (r->status != "OK") return refusal(*r);
  return found;
}

Status Client::Fetch(const SequenceSet& set, std::string_view items, const FetchSink& sink) {
  auto r = run(writer_.Begin("FETCH").Atom(set.Text()).Atom(items).Done(), [&](Response& u) {
    if (u.fetch && set.Contains(u.number)) sink(std::move(*u.fetch));
  });
  if (!r) return r.error();
  if (r->status != "OK") return refusal(*r);
  return std::nullopt;
}

void Client::Logout() {
  if (!usable_) return;
  (void)run(writer_.Begin("LOGOUT").Done(), nullptr);
  usable_ = false;
}

}  // namespace kvt::mail::imap
