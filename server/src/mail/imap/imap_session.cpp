/*
 * Runs an IMAP conversation as a state machine that does no I/O itself: Step takes an event and
 * answers with the next action to carry out. Received bytes pass through the parser to onResponse,
 * which moves the phase from greeting through login and working to logout, while Session keeps its
 * own stage for SELECT, SEARCH and FETCH. Commands collect in out_, which next turns into a write
 * before it asks for another read. A failure is stored in error_ before logging out, so the Take
 * methods are meant for after the finish and prefer the error to a partial result.
 */
#include "mail/imap/imap_session.h"

#include <algorithm>
#include <utility>

#include "core/ascii.h"
#include "mail/mime/encoded_words.h"
#include "mail/imap/imap_date.h"
#include "mail/mime/mime.h"

namespace kvt::mail::imap {
namespace {

constexpr std::string_view kSummaryItems = "(ENVELOPE FLAGS)";
// BODY[] asks for the whole message; under RFC 3501 this form, unlike BODY.PEEK[], also makes the
// server set \Seen.
constexpr std::string_view kMessageItems = "(ENVELOPE FLAGS BODY[])";

// The first real address of a list: group markers (RFC 3501 §7.4.2) name no mailbox.
const Address* firstAddress(const std::vector<Address>& list) {
  for (const Address& a : list) {
    // The pointer goes into the caller's list and is good only as long as that list is.
    if (!a.group_marker) return &a;
  }
  return nullptr;
}

std::string addressText(const Address& a) {
  return DecodeHeaderText(a.mailbox) + "@" + DecodeHeaderText(a.host);
}

// The result is not empty even when the server gave no words, so a non-empty bye_text_ also serves
// as the sign that BYE was seen.
std::string byeText(const Response& r) { return r.text.empty() ? "server said BYE" : r.text; }

}  // namespace

std::string DisplayAddress(const Address& a) {
  std::string name = DecodeHeaderText(a.name);
  if (name.empty()) return addressText(a);
  return name + " <" + addressText(a) + ">";
}

// Fields the server left out keep their defaults. From carries the display name, To just the bare
// address, and of several recipients the first real one is used.
Email Summarize(const FetchData& message, bool with_to) {
  Email e;
  // This is the sequence number, not the UID. A server renumbers after an expunge, so the same ID
  // can mean another message later.
  e.ID = std::to_string(message.number);
  if (message.envelope) {
    const Envelope& env = *message.envelope;
    if (const Address* from = firstAddress(env.from)) e.From = DisplayAddress(*from);
    if (with_to) {
      if (const Address* to = firstAddress(env.to)) e.To = addressText(*to);
    }
    e.Subject = DecodeHeaderText(env.subject);
    e.Date = ParseEnvelopeDate(env.date);
  }
  if (message.flags) {
    // An exact comparison is enough because the parser has already brought system flags into
    // canonical case.
    e.IsRead =
        std::find(message.flags->begin(), message.flags->end(), "\\Seen") != message.flags->end();
  }
  return e;
}

Session::Session(Kind kind, Account account, Deadlines deadlines)
    : Exchange(std::move(account), deadlines), kind_(kind) {}

Session Session::TestConnection(Account account, Deadlines deadlines) {
  return Session(Kind::test_connection, std::move(account), deadlines);
}

Session Session::FetchEmails(Account account, Deadlines deadlines, std::int64_t page,
                             std::int64_t page_size) {
  Session s(Kind::fetch_emails, std::move(account), deadlines);
  s.page_ = page;
  s.page_size_ = page_size;
  return s;
}

Session Session::FetchEmail(Account account, Deadlines deadlines, std::uint32_t number) {
  Session s(Kind::fetch_email, std::move(account), deadlines);
  s.number_ = number;
  return s;
}

Session Session::SearchEmails(Account account, Deadlines deadlines, std::string query) {
  Session s(Kind::search_emails, std::move(account), deadlines);
  s.query_ = std::move(query);
  return s;
}

// -- the shared steps ----------------------------------------------------------------------

Exchange::Exchange(Account account, Deadlines deadlines)
    : account_(std::move(account)), budget_(deadlines) {}

Action Exchange::Step(const Event& event) {
  if (phase_ == Phase::finished) return Action{};
  switch (event.type) {
    case Event::Type::start:
      budget_.Start(event.now);
      // Checked before the cast to 16 bits below, which would quietly turn 70000 into 4464.
      if (account_.port < 0 || account_.port > 65535) {
        failed(Error("invalid port " + std::to_string(account_.port)));
        break;
      }
      phase_ = Phase::connecting;
      // This return bypasses next(), so the last action has to be recorded here for the timeout
      // and failure cases.
      last_action_ = Action::Type::connect;
      return Action{Action::Type::connect,
                    budget_.Connect(event.now),
                    account_.host,
                    static_cast<std::uint16_t>(account_.port),
                    true,
                    {}};
    case Event::Type::connected:
      // The server speaks first: out_ is still empty, so next() asks for a read.
      phase_ = Phase::greeting;
      break;
    case Event::Type::written:
      // A write action carries the whole buffer, so it is emptied as a whole, and not before the
      // write is reported done.
      out_.clear();
      break;
    case Event::Type::received:
      budget_.Progress(event.bytes.size());
      received(event.bytes);
      break;
    case Event::Type::tls_started:
      break;  // TLS starts with the connection
    case Event::Type::timeout:
      transportFailed(Error("timeout"), last_action_ == Action::Type::read);
      break;
    case Event::Type::failed:
      transportFailed(Error(event.cause), last_action_ == Action::Type::read);
      break;
    case Event::Type::canceled:
      // Passing false keeps "canceled" as the cause even if a BYE came earlier.
      transportFailed(Error("canceled"), false);
      break;
  }
  return next(event.now);
}

Action Exchange::next(Clock::time_point now) {
  Action a;
  if (phase_ == Phase::finished) {
    a.type = Action::Type::finish;
  } else if (!out_.empty()) {
    a.type = Action::Type::write;
    a.deadline = budget_.Reply(now);
    a.bytes = out_;
  } else {
    a.type = Action::Type::read;
    a.deadline = budget_.Reply(now);
  }
  last_action_ = a.type;
  return a;
}

void Exchange::received(std::string_view bytes) {
  // One chunk can hold several responses, or the end of one and the start of the next. Handling a
  // response may finish the session, and the bytes left over are then dropped.
  while (!bytes.empty() && phase_ != Phase::finished) {
    auto o = parser_.Consume(bytes.data(), bytes.size());
    bytes.remove_prefix(std::min(o.used, bytes.size()));
    if (o.state == ResponseParser::State::Complete) {
      Response r = parser_.Take();
      onResponse(r);
    } else if (o.state == ResponseParser::State::Error) {
      // After a framing error no later answer could be recognised, so this makes logout() finish
      // at once instead of sending LOGOUT.
      usable_ = false;
      failed(Error("malformed server response: " + parser_.ErrorText()));
      return;
    } else {
      return;
    }
  }
}

void Exchange::transportFailed(Error cause, bool reading) {
  // Must come before failed(), which may lead to logout(); that would otherwise queue a command
  // for a dead connection.
  usable_ = false;
  // After BYE the server's words explain the closed connection better than "EOF".
  if (reading && !bye_text_.empty()) cause = Error(bye_text_);
  failed(std::move(cause));
}

// The phase decides both the wording of the error and the way out, so callers must set phase_
// before anything that can fail.
void Exchange::failed(Error cause) {
  switch (phase_) {
    case Phase::idle:
    case Phase::connecting:
    case Phase::greeting:
      // Nothing was said yet that LOGOUT would end.
      setupFailed(Error::Wrap("failed to connect", std::move(cause)));
      return finish();
    case Phase::login:
      setupFailed(Error::Wrap("login failed", std::move(cause)));
      return logout();
    case Phase::working:
      return workFailed(std::move(cause));
    case Phase::logout:
      return finish();  // its outcome does not matter
    case Phase::finished:
      return;
  }
}

void Exchange::onResponse(Response& r) {
  // RFC 3501 §7.1.5: the server is about to close the connection.
  if (r.type == Response::Type::Untagged && r.status == "BYE") {
    // BYE alone does not end the session: the server also sends it ahead of its tagged answer to
    // LOGOUT, and answers under way are still read. Clearing usable_ only stops further commands.
    bye_text_ = byeText(r);
    usable_ = false;
  }
  if (phase_ == Phase::greeting) return onGreeting(r);
  switch (r.type) {
    // A command is cut into parts at its literals. send() queued the first, and each continuation
    // releases one more; a continuation with nothing left to send is ignored.
    case Response::Type::Continuation:
      // RFC 3501 §7.5: the server is ready for the literal we announced.
      if (next_part_ < command_.parts.size()) out_ += command_.parts[next_part_++];
      break;
    case Response::Type::Tagged:
      // A tagged answer before all literals went means the server refused the command.
      if (r.tag != command_.tag) break;
      // The status is not looked at, since the outcome was settled before LOGOUT went out.
      if (phase_ == Phase::logout) return finish();
      if (phase_ == Phase::login) {
        if (r.status != "OK") return failed(Error(r.text));
        // Set before loggedIn(), so that a failure while sending the next command goes to
        // workFailed() and isn't reported as a failed login.
        phase_ = Phase::working;
        return loggedIn(r);
      }
      if (phase_ == Phase::working) onTagged(r);
      break;
    case Response::Type::Untagged:
      if (phase_ == Phase::working) onUntagged(r);
      break;
  }
}

void Exchange::onGreeting(const Response& r) {
  if (r.type != Response::Type::Untagged || (r.status != "OK" && r.status != "PREAUTH")) {
    // The phase is still greeting here, so failed() reports "failed to connect" and finishes
    // without LOGOUT.
    usable_ = false;
    failed(Error(r.status == "BYE" ? byeText(r) : "unexpected greeting"));
    return;
  }
  if (r.code && r.code->name == "CAPABILITY") capabilities_ = r.code->args;
  // Moved on before the check below, so that a refusal reads "login failed" and the server still
  // gets a LOGOUT.
  phase_ = Phase::login;
  // RFC 3501 §6.2.3: a server that advertises LOGINDISABLED rejects LOGIN; the password is not
  // sent to it at all.
  if (hasCapability("LOGINDISABLED")) {
    return failed(Error("the server does not accept LOGIN (LOGINDISABLED)"));
  }
  send(writer_.Begin("LOGIN").String(account_.user).String(account_.password).Done());
}

bool Exchange::hasCapability(std::string_view name) const {
  // The words of a response code are kept as sent, hence the comparison without case.
  return std::any_of(capabilities_.begin(), capabilities_.end(),
                     [&](const std::string& c) { return EqualsNoCase(c, name); });
}

void Exchange::send(Command cmd) {
  // After a BYE the refusal carries the server's own words, and failed() wraps them to suit the
  // current phase.
  if (!usable_) return failed(Error(bye_text_.empty() ? "connection closed" : bye_text_));
  command_ = std::move(cmd);
  // Part 0 goes out now. Starting over at 1 also forgets any literals still unsent from a command
  // the server refused early.
  next_part_ = 1;
  out_ += command_.parts[0];
}

void Exchange::logout() {
  // A closing or broken connection gets no LOGOUT; the session just ends with whatever outcome is
  // already stored.
  if (!usable_) return finish();
  phase_ = Phase::logout;
  send(writer_.Begin("LOGOUT").Done());
}

void Exchange::finish() {
  phase_ = Phase::finished;
  // Nothing more goes out or comes in: the buffers go now, not when the session does.
  out_ = {};
  // This can run while a response is being handled. That response was moved out by Take(), so
  // replacing the parser leaves it intact.
  parser_ = ResponseParser();
  command_ = {};
}

// -- the INBOX operations ------------------------------------------------------------------

void Session::loggedIn(const Response&) {
  // A successful LOGIN is the whole test, so no mailbox is opened.
  if (kind_ == Kind::test_connection) return logout();
  stage_ = Stage::select;
  send(writer_.Begin("SELECT").String("INBOX").Done());
}

void Session::setupFailed(Error error) { error_ = std::move(error); }

void Session::workFailed(Error cause) {
  switch (stage_) {
    case Stage::none:
      return logout();
    case Stage::select:
      error_ = Error::Wrap("failed to select INBOX", std::move(cause));
      return logout();
    case Stage::search:
      error_ = Error::Wrap("search failed", std::move(cause));
      return logout();
    case Stage::fetch:
      // A failed fetch is worded by the kind of work, and fetchDone() is also where a normal end
      // arrives.
      return fetchDone(std::move(cause));
  }
}

void Session::onTagged(const Response& r) {
  const bool ok = r.status == "OK";
  switch (stage_) {
    case Stage::select:
      if (!ok) return workFailed(Error(r.text));
      // The server reports EXISTS ahead of the tagged OK, so the count is in by now.
      return startWork(exists_);
    case Stage::search: {
      if (!ok && r.code && r.code->name == "BADCHARSET" && !ascii_retry_) {
        // RFC 3501 §6.4.4: the server knows no UTF-8; the second answer stands.
        ascii_retry_ = true;
        // Drops anything the refused search returned, so the two answers do not mix. The stage
        // stays at search, and the flag set above allows a single retry.
        found_.clear();
        return send(writer_.Begin("SEARCH CHARSET US-ASCII TEXT").String(query_).Done());
      }
      if (!ok) return workFailed(Error(r.text));
      std::vector<std::uint32_t> kept;
      for (std::uint32_t n : found_) {
        // Keeps the first kMaxSearchResults hits in the server's order. Zero is skipped because it
        // is no valid message number.
        if (kept.size() == kMaxSearchResults) break;
        if (n != 0) kept.push_back(n);
      }
      found_ = {};
      // No hits is a success with an empty list; FETCH needs at least one number.
      if (kept.empty()) return logout();
      // Read before the move in the next statement empties kept.
      wanted_ = kept.size();
      return startFetch(SequenceSet::FromNumbers(std::move(kept)), kSummaryItems);
    }
    case Stage::fetch:
      return fetchDone(ok ? Status() : Status(Error(r.text)));
    default:
      return;
  }
}

void Session::onUntagged(Response& r) {
  if (stage_ == Stage::select && r.name == "EXISTS") {
    // A repeated EXISTS overwrites the earlier one. Counts that arrive after the select stage are
    // ignored, so the page window stays put during the fetch.
    exists_ = r.number;
  } else if (stage_ == Stage::search && r.name == "SEARCH") {
    // Appended rather than assigned, since the hits may be spread over several SEARCH responses.
    found_.insert(found_.end(), r.search.begin(), r.search.end());
  } else if (stage_ == Stage::fetch && r.fetch && fetch_set_.Contains(r.number)) {
    // Answers for numbers outside the set are unsolicited updates; flags-only updates carry
    // no envelope and make no entry.
    FetchData& m = *r.fetch;
    if (!m.envelope) return;
    switch (kind_) {
      case Kind::fetch_emails:
        // The cap keeps repeated answers from growing the list past the number of messages asked
        // for. Entries stay in order of arrival.
        if (list_.Emails.size() < wanted_) list_.Emails.push_back(Summarize(m, true));
        break;
      case Kind::search_emails:
        if (emails_.size() < wanted_) emails_.push_back(Summarize(m, false));
        break;
      case Kind::fetch_email:
        // Later answers for the same number are read and dropped.
        if (!message_) message_ = std::move(m);
        break;
      case Kind::test_connection:
        break;
    }
  }
}

void Session::startWork(std::uint32_t count) {
  switch (kind_) {
    case Kind::fetch_emails: {
      // Filled in before the window is known, so a page without messages still reports the total.
      list_.Total = count;
      list_.Page = page_;
      list_.PageSize = page_size_;
      auto window = PageWindow(count, page_, page_size_);
      if (!window) return logout();
      // Both ends are included: a window from 41 to 50 holds 10 messages.
      wanted_ = window->second - window->first + 1;
      return startFetch(SequenceSet::Range(window->first, window->second), kSummaryItems);
    }
    case Kind::fetch_email:
      // IMAP numbers messages from 1; there is nothing to ask for.
      if (number_ == 0) {
        error_ = Error("message not found");
        return logout();
      }
      // The number is not compared with count; one past the end comes back without a message and
      // fetchDone() reports it as not found.
      return startFetch(SequenceSet::Range(number_, number_), kMessageItems);
    case Kind::search_emails:
      stage_ = Stage::search;
      return send(writer_.Begin("SEARCH CHARSET UTF-8 TEXT").String(query_).Done());
    case Kind::test_connection:
      return logout();
  }
}

void Session::startFetch(SequenceSet set, std::string_view items) {
  // The stage and the set must be in place before sending: onUntagged() uses both to tell wanted
  // answers from unsolicited ones, and a failing send is worded by the stage.
  stage_ = Stage::fetch;
  fetch_set_ = std::move(set);
  send(writer_.Begin("FETCH").Atom(fetch_set_.Text()).Atom(items).Done());
}

// An empty problem means the server answered OK. Otherwise it holds a refusal or the transport
// error.
void Session::fetchDone(Status problem) {
  if (kind_ != Kind::fetch_email) {
    // Entries gathered before the failure stay in the list, but the Take methods return the error
    // instead.
    if (problem) error_ = Error::Wrap("failed to fetch messages", std::move(*problem));
    return logout();
  }
  if (!message_) {
    // A server that answered without the message (a number past the end, for one) has no such
    // message; a connection that failed on the way says why.
    error_ = problem && !usable() ? Error::Wrap("failed to fetch message", std::move(*problem))
                                  : Error("message not found");
    return logout();
  }
  // The message did arrive, but the command failed after it, so it is discarded and not returned
  // as if complete.
  if (problem) {
    error_ = Error::Wrap("failed to fetch message", std::move(*problem));
    message_.reset();
    return logout();
  }
  email_ = Summarize(*message_, true);
  email_.ID = std::to_string(number_);
  // A NIL section has no data and is passed over. If none has data, the email goes out with its
  // envelope fields and no bodies.
  auto section = std::find_if(message_->sections.begin(), message_->sections.end(),
                              [](const BodySection& b) { return b.data.has_value(); });
  if (section != message_->sections.end()) {
    // Moved out first, because the reset below destroys the section that the iterator points to.
    std::string raw = std::move(*section->data);
    message_.reset();  // only the raw message is needed from here on
    MessageBodies bodies = parseMIMEMessage(raw);
    email_.TextBody = std::move(bodies.text);
    email_.HTMLBody = std::move(bodies.html);
  }
  message_.reset();
  logout();
}

Status Session::TakeStatus() {
  // The Take methods move their result out, so each is good for one call. Here an empty status
  // means success.
  if (error_) return std::move(*error_);
  return std::nullopt;
}

Result<EmailListResponse> Session::TakeEmailList() {
  if (error_) return std::move(*error_);
  return std::move(list_);
}

Result<Email> Session::TakeEmail() {
  if (error_) return std::move(*error_);
  return std::move(email_);
}

Result<std::vector<Email>> Session::TakeSearchResults() {
  if (error_) return std::move(*error_);
  return std::move(emails_);
}

}  // namespace kvt::mail::imap
