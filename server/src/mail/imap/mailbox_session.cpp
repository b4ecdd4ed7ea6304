#include "mail/imap/mailbox_session.h"

#include <algorithm>
#include <utility>

#include "core/ascii.h"
#include "mail/mime/encoded_words.h"
#include "mail/imap/imap_date.h"

namespace kvt::mail::imap {
namespace {

constexpr std::string_view kSummaryItems = "(UID FLAGS ENVELOPE RFC822.SIZE BODYSTRUCTURE)";
constexpr std::string_view kMessageItems = "(UID FLAGS ENVELOPE BODY.PEEK[])";
constexpr std::size_t kMaxReservedBytes = 64u << 20;

bool hasAttribute(const ListEntry& e, std::string_view attribute) {
  return std::any_of(e.attributes.begin(), e.attributes.end(),
                     [&](const std::string& a) { return EqualsNoCase(a, attribute); });
}

bool selectable(const ListEntry& e) {
  return !hasAttribute(e, "\\Noselect") && !hasAttribute(e, "\\NonExistent");
}

// RFC 6154 attributes, in the words of the folder records.
std::string specialUse(const ListEntry& e) {
  static constexpr std::pair<std::string_view, std::string_view> kUses[] = {
      {"\\Sent", "sent"},       {"\\Drafts", "drafts"}, {"\\Trash", "trash"},    {"\\Junk", "junk"},
      {"\\Archive", "archive"}, {"\\All", "all"},       {"\\Flagged", "flagged"}};
  for (const auto& [attribute, use] : kUses) {
    if (hasAttribute(e, attribute)) return std::string(use);
  }
  return "";
}

// RFC 3501 §5.1: INBOX is case-insensitive, every other name is compared as sent.
bool sameMailbox(std::string_view a, std::string_view b) {
  if (EqualsNoCase(a, "INBOX") || EqualsNoCase(b, "INBOX")) return EqualsNoCase(a, b);
  return a == b;
}

std::vector<std::string> allAddresses(const std::vector<Address>& list) {
  std::vector<std::string> out;
  for (const Address& a : list) {
    if (!a.group_marker) out.push_back(DisplayAddress(a));
  }
  return out;
}

bool hasFlag(const FetchData& m, std::string_view flag) {
  return m.flags && std::find(m.flags->begin(), m.flags->end(), flag) != m.flags->end();
}

bool attachmentsIn(const BodyPart& part, bool inside_alternative) {
  if (part.type == "multipart") {
    bool alternative = inside_alternative || part.subtype == "alternative";
    return std::any_of(part.parts.begin(), part.parts.end(),
                       [&](const BodyPart& p) { return attachmentsIn(p, alternative); });
  }
  if (part.disposition == "attachment") return true;
  return part.type != "text" && !inside_alternative;
}

// The part numbered `section` ("2", "1.3") of a BODYSTRUCTURE (RFC 3501 §6.4.5); a message
// that is not multipart has its body as part 1.
const BodyPart* findPart(const BodyPart& root, std::string_view section) {
  const BodyPart* at = &root;
  bool top = true;
  while (!section.empty()) {
    std::size_t dot = section.find('.');
    std::string_view digits = section.substr(0, dot);
    section = dot == std::string_view::npos ? std::string_view() : section.substr(dot + 1);
    if (digits.empty() || digits.size() > 4 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return nullptr;
    }
    std::size_t n = std::stoul(std::string(digits));
    if (at->type != "multipart") {
      if (!top || n != 1) return nullptr;
    } else {
      if (n == 0 || n > at->parts.size()) return nullptr;
      at = &at->parts[n - 1];
    }
    top = false;
  }
  return top ? nullptr : at;
}

// "1", "2.3": numbers joined by dots, nothing else reaches the command line.
bool validSection(std::string_view s) {
  if (s.empty() || s.size() > 64 || s.front() == '.' || s.back() == '.') return false;
  if (s.find("..") != std::string_view::npos) return false;
  return s.find_first_not_of("0123456789.") == std::string_view::npos;
}

// A part that a download may serve: a leaf, and not a plain text or HTML body.
bool servable(const BodyPart& part) {
  if (part.type == "multipart") return false;
  if (part.disposition == "attachment" || part.has_filename) return true;
  return !(part.type == "text" && (part.subtype == "plain" || part.subtype == "html"));
}

// An unfolded header field of a raw message, its whitespace runs made single spaces.
std::string headerField(std::string_view raw, std::string_view name) {
  std::string value;
  bool in_field = false;
  std::size_t pos = 0;
  while (pos < raw.size()) {
    std::size_t end = raw.find('\n', pos);
    std::string_view line =
        raw.substr(pos, end == std::string_view::npos ? raw.size() - pos : end - pos);
    pos = end == std::string_view::npos ? raw.size() : end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;  // the header ends
    if (line.front() == ' ' || line.front() == '\t') {
      if (in_field) value += std::string(" ") + std::string(line);
      continue;
    }
    if (in_field) break;
    std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && EqualsNoCase(line.substr(0, colon), name)) {
      in_field = true;
      value = std::string(line.substr(colon + 1));
    }
  }
  std::string out;
  for (char c : value) {
    bool space = c == ' ' || c == '\t';
    if (space && (out.empty() || out.back() == ' ')) continue;
    out.push_back(space ? ' ' : c);
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

MailboxError problem(MailboxError::Kind kind, std::string text) {
  return MailboxError{kind, Error(std::move(text))};
}

}  // namespace

MessageSummary SummarizeByUID(const FetchData& m) {
  MessageSummary s;
  s.UID = m.uid.value_or(0);
  if (m.envelope) {
    const Envelope& env = *m.envelope;
    std::vector<std::string> from = allAddresses(env.from);
    if (!from.empty()) s.From = from.front();
    s.To = allAddresses(env.to);
    s.Cc = allAddresses(env.cc);
    s.Subject = DecodeHeaderText(env.subject);
    s.Date = ParseEnvelopeDate(env.date);
  }
  s.IsRead = hasFlag(m, "\\Seen");
  s.IsFlagged = hasFlag(m, "\\Flagged");
  s.HasAttachments = m.structure && HasAttachments(*m.structure);
  s.Size = m.size.value_or(0);
  return s;
}

bool HasAttachments(const BodyPart& structure) { return attachmentsIn(structure, false); }

bool MailboxSession::BodySink::Accept(std::string_view line) {
  std::size_t at = line.rfind('{');
  if (at == std::string_view::npos) return false;
  std::string_view head = line.substr(0, at + 1);
  if (head.size() < marker.size() ||
      !EqualsNoCase(head.substr(head.size() - marker.size()), marker)) {
    return false;
  }
  // The literal's announced size gives the decoded bytes their room at once, so that a large
  // part is never copied into a bigger buffer while it arrives (a lie is capped).
  std::size_t announced = 0;
  for (char c : line.substr(at + 1)) {
    if (c < '0' || c > '9' || announced > kMaxReservedBytes) break;
    announced = announced * 10 + static_cast<std::size_t>(c - '0');
  }
  if (decoder && out) {
    out->reserve(out->size() +
                 std::min(decoder->DecodedSizeAtMost(announced), kMaxReservedBytes));
  }
  return true;
}

void MailboxSession::BodySink::Write(std::string_view bytes) {
  used = true;
  if (decoder && out) decoder->Feed(bytes, *out);
}

MailboxSession::MailboxSession(Kind kind, Account account, Deadlines deadlines)
    : Exchange(std::move(account), deadlines), kind_(kind) {}

MailboxSession MailboxSession::ListFolders(Account account, Deadlines deadlines) {
  return MailboxSession(Kind::list_folders, std::move(account), deadlines);
}

MailboxSession MailboxSession::inFolder(Kind kind, Account account, Deadlines deadlines,
                                        std::string folder) {
  MailboxSession s(kind, std::move(account), deadlines);
  s.folder_ = std::move(folder);
  return s;
}

MailboxSession MailboxSession::onMessage(Kind kind, Account account, Deadlines deadlines,
                                         std::string folder, std::uint32_t uid,
                                         std::optional<std::uint32_t> uid_validity) {
  MailboxSession s = inFolder(kind, std::move(account), deadlines, std::move(folder));
  s.uid_ = uid;
  s.expected_validity_ = uid_validity;
  return s;
}

MailboxSession MailboxSession::ListMessages(Account account, Deadlines deadlines,
                                            std::string folder, std::int64_t page,
                                            std::int64_t page_size) {
  MailboxSession s =
      inFolder(Kind::list_messages, std::move(account), deadlines, std::move(folder));
  s.page_ = page;
  s.page_size_ = page_size;
  return s;
}

MailboxSession MailboxSession::SearchMessages(Account account, Deadlines deadlines,
                                              std::string folder, std::string query,
                                              std::int64_t page, std::int64_t page_size) {
  MailboxSession s =
      inFolder(Kind::search_messages, std::move(account), deadlines, std::move(folder));
  s.query_ = std::move(query);
  s.page_ = page;
  s.page_size_ = page_size;
  return s;
}

MailboxSession MailboxSession::FetchMessage(Account account, Deadlines deadlines,
                                            std::string folder, std::uint32_t uid,
                                            std::optional<std::uint32_t> uid_validity) {
  return onMessage(Kind::fetch_message, std::move(account), deadlines, std::move(folder), uid,
                   uid_validity);
}

MailboxSession MailboxSession::FetchAttachment(Account account, Deadlines deadlines,
                                               std::string folder, std::uint32_t uid,
                                               std::string part,
                                               std::optional<std::uint32_t> uid_validity) {
  MailboxSession s = onMessage(Kind::fetch_attachment, std::move(account), deadlines,
                               std::move(folder), uid, uid_validity);
  s.part_ = std::move(part);
  return s;
}

MailboxSession MailboxSession::SetFlags(Account account, Deadlines deadlines, std::string folder,
                                        std::uint32_t uid, FlagChange change,
                                        std::optional<std::uint32_t> uid_validity) {
  MailboxSession s = onMessage(Kind::set_flags, std::move(account), deadlines, std::move(folder),
                               uid, uid_validity);
  s.change_ = change;
  return s;
}

MailboxSession MailboxSession::DeleteMessage(Account account, Deadlines deadlines,
                                             std::string folder, std::uint32_t uid,
                                             std::optional<std::uint32_t> uid_validity) {
  return onMessage(Kind::delete_message, std::move(account), deadlines, std::move(folder), uid,
                   uid_validity);
}

MailboxSession MailboxSession::AppendToSent(Account account, Deadlines deadlines,
                                            std::string message) {
  MailboxSession s(Kind::append_to_sent, std::move(account), deadlines);
  s.message_ = std::move(message);
  return s;
}

std::string MailboxSession::operationPrefix() const {
  switch (kind_) {
    case Kind::list_folders:
      return "failed to list folders";
    case Kind::list_messages:
    case Kind::search_messages:
      return "failed to fetch messages";
    case Kind::fetch_message:
    case Kind::fetch_attachment:
      return "failed to fetch message";
    case Kind::set_flags:
      return "failed to store flags";
    case Kind::delete_message:
      return "failed to delete message";
    case Kind::append_to_sent:
      return "failed to append message";
  }
  return "failed";
}

void MailboxSession::setupFailed(Error error) {
  if (!error_) error_ = MailboxError{MailboxError::Kind::failed, std::move(error)};
}

void MailboxSession::workFailed(Error cause) {
  switch (stage_) {
    case Stage::capability:
      return failWith("login failed", std::move(cause));
    case Stage::select:
    case Stage::list_check:
      return failWith("failed to select folder", std::move(cause));
    default:
      return failWith(operationPrefix(), std::move(cause));
  }
}

void MailboxSession::fail(MailboxError::Kind kind, Error error) {
  if (!error_) error_ = MailboxError{kind, std::move(error)};
  logout();
}

void MailboxSession::failWith(std::string_view prefix, Error cause) {
  fail(MailboxError::Kind::failed, Error::Wrap(prefix, std::move(cause)));
}

// -- the operations ------------------------------------------------------------------------

void MailboxSession::loggedIn(const Response& r) {
  // RFC 3501 §6.2.3: the capabilities may change after login; most servers send them in the
  // answer, others are asked.
  if (r.code && r.code->name == "CAPABILITY") {
    capabilities_ = r.code->args;
    return begin();
  }
  stage_ = Stage::capability;
  send(writer_.Begin("CAPABILITY").Done());
}

void MailboxSession::onTagged(const Response& r) {
  const bool ok = r.status == "OK";
  switch (stage_) {
    case Stage::capability:
      if (!ok) return workFailed(Error(r.text));
      return begin();
    case Stage::list:
      if (!ok) return workFailed(Error(r.text));
      return listed();
    case Stage::status:
      // A mailbox whose counts the server will not give is still listed, with zero counts.
      ++status_index_;
      return statusNext();
    case Stage::select:
      if (ok) return selected();
      if (r.code && r.code->name == "NONEXISTENT") {
        return fail(MailboxError::Kind::folder_not_found, Error("folder not found"));
      }
      // Without RFC 5530 codes, LIST tells a missing folder (or a level of the hierarchy
      // that holds no mailbox of its own) from a refusal.
      select_refusal_ = r.text;
      stage_ = Stage::list_check;
      listed_.clear();
      return send(writer_.Begin("LIST").String("").String(wire_folder_).Done());
    case Stage::list_check:
      if (ok && std::none_of(listed_.begin(), listed_.end(), [&](const ListEntry& e) {
            return sameMailbox(e.name, wire_folder_) && selectable(e);
          })) {
        return fail(MailboxError::Kind::folder_not_found, Error("folder not found"));
      }
      return workFailed(Error(select_refusal_));
    case Stage::search:
      if (!ok && r.code && r.code->name == "BADCHARSET" && !ascii_retry_) {
        // RFC 3501 §6.4.4: the server knows no UTF-8; the second answer stands.
        ascii_retry_ = true;
        found_.clear();
        return sendSearch(true);
      }
      if (!ok) return workFailed(Error(r.text));
      return searched();
    case Stage::fetch:
      if (!ok) return workFailed(Error(r.text));
      return fetched();
    case Stage::store:
      if (!ok) return workFailed(Error(r.text));
      return storeNext();
    case Stage::copy:
      if (!ok) return workFailed(Error(r.text));
      stores_ = {"+FLAGS.SILENT (\\Deleted)"};
      return storeNext();
    case Stage::move:
    case Stage::expunge:
    case Stage::append:
      if (!ok) return workFailed(Error(r.text));
      return done();
    default:
      return;
  }
}

void MailboxSession::onUntagged(Response& r) {
  if (r.name == "CAPABILITY" && stage_ == Stage::capability) {
    capabilities_ = r.capabilities;
  } else if (r.list && (stage_ == Stage::list || stage_ == Stage::list_check)) {
    listed_.push_back(std::move(*r.list));
  } else if (r.status_data && stage_ == Stage::list && list_status_) {
    listed_status_.push_back(std::move(*r.status_data));
  } else if (r.status_data && stage_ == Stage::status && status_index_ < folders_.size()) {
    Folder& f = folders_[status_index_];
    f.Total = r.status_data->messages.value_or(0);
    f.Unread = r.status_data->unseen.value_or(0);
  } else if (stage_ == Stage::select && r.code && r.code->name == "UIDVALIDITY" &&
             !r.code->args.empty()) {
    Value v;
    v.kind = Value::Kind::Atom;
    v.text = r.code->args[0];
    validity_ = v.Number().value_or(0);
  } else if (stage_ == Stage::search && r.name == "SEARCH") {
    found_.insert(found_.end(), r.search.begin(), r.search.end());
  } else if (stage_ == Stage::fetch && r.fetch && r.fetch->uid) {
    FetchData& m = *r.fetch;
    std::uint32_t uid = *m.uid;
    switch (purpose_) {
      case FetchPurpose::summaries:
        // Flag updates carry no envelope; a UID outside the request is not ours.
        if (m.envelope && std::find(wanted_.begin(), wanted_.end(), uid) != wanted_.end() &&
            std::none_of(summaries_.begin(), summaries_.end(),
                         [&](const MessageSummary& s) { return s.UID == uid; })) {
          summaries_.push_back(SummarizeByUID(m));
        }
        break;
      case FetchPurpose::message:
      case FetchPurpose::structure:
      case FetchPurpose::body:
        if (uid == uid_ && !fetched_ && (m.envelope || m.structure || !m.sections.empty())) {
          fetched_ = std::move(m);
        }
        break;
    }
  }
}

void MailboxSession::begin() {
  switch (kind_) {
    case Kind::list_folders:
    case Kind::delete_message:
    case Kind::append_to_sent: {
      stage_ = Stage::list;
      // RFC 6154 §2: with SPECIAL-USE the server marks the folders when asked; RFC 5819: with
      // LIST-STATUS the counts come in the same answer instead of one STATUS per folder.
      std::vector<std::string> returns;
      if (hasCapability("SPECIAL-USE")) returns.push_back("SPECIAL-USE");
      list_status_ = kind_ == Kind::list_folders && hasCapability("LIST-STATUS");
      if (list_status_) returns.push_back("STATUS (MESSAGES UNSEEN)");
      auto list = writer_.Begin("LIST").String("").String("*");
      if (!returns.empty()) {
        std::string options;
        for (const std::string& r : returns) options += (options.empty() ? "" : " ") + r;
        list.Atom("RETURN (" + options + ")");
      }
      return send(list.Done());
    }
    default:
      return sendSelect();
  }
}

void MailboxSession::listed() {
  switch (kind_) {
    case Kind::list_folders:
      for (const ListEntry& e : listed_) {
        if (!selectable(e)) continue;
        Folder f;
        f.Name = DecodeMailboxName(e.name).value_or(e.name);
        f.Delimiter = e.delimiter;
        f.SpecialUse = specialUse(e);
        folders_.push_back(std::move(f));
      }
      // STATUS needs the name as sent; the selectable entries are kept in order beside folders_.
      listed_.erase(std::remove_if(listed_.begin(), listed_.end(),
                                   [](const ListEntry& e) { return !selectable(e); }),
                    listed_.end());
      // INBOX first, the rest in the server's order.
      for (std::size_t i = 0; i < listed_.size(); ++i) {
        if (EqualsNoCase(listed_[i].name, "INBOX") && i > 0) {
          std::rotate(listed_.begin(), listed_.begin() + static_cast<std::ptrdiff_t>(i),
                      listed_.begin() + static_cast<std::ptrdiff_t>(i) + 1);
          std::rotate(folders_.begin(), folders_.begin() + static_cast<std::ptrdiff_t>(i),
                      folders_.begin() + static_cast<std::ptrdiff_t>(i) + 1);
          break;
        }
      }
      if (list_status_) {
        for (std::size_t i = 0; i < listed_.size(); ++i) {
          for (const StatusData& st : listed_status_) {
            if (st.mailbox != listed_[i].name) continue;
            folders_[i].Total = st.messages.value_or(0);
            folders_[i].Unread = st.unseen.value_or(0);
          }
        }
        listed_status_.clear();
        listed_.clear();
        return done();
      }
      status_index_ = 0;
      return statusNext();
    case Kind::delete_message: {
      wire_folder_ = EncodeMailboxName(folder_);
      auto trash = std::find_if(listed_.begin(), listed_.end(), [](const ListEntry& e) {
        return selectable(e) && hasAttribute(e, "\\Trash");
      });
      if (trash == listed_.end()) {
        return fail(MailboxError::Kind::cannot_delete,
                    Error::Wrap("failed to delete message", Error("no trash folder")));
      }
      trash_ = trash->name;
      return sendSelect();
    }
    case Kind::append_to_sent: {
      auto sent = std::find_if(listed_.begin(), listed_.end(), [](const ListEntry& e) {
        return selectable(e) && hasAttribute(e, "\\Sent");
      });
      if (sent == listed_.end()) {
        sent = std::find_if(listed_.begin(), listed_.end(),
                            [](const ListEntry& e) { return selectable(e) && e.name == "Sent"; });
      }
      if (sent == listed_.end()) {
        return failWith("failed to append message", Error("no sent folder"));
      }
      stage_ = Stage::append;
      std::string name = sent->name;
      listed_.clear();
      Command cmd = writer_.Begin("APPEND").String(name).Atom("(\\Seen)").Literal(message_).Done();
      message_ = {};
      return send(std::move(cmd));
    }
    default:
      return;
  }
}

void MailboxSession::statusNext() {
  if (status_index_ >= listed_.size()) {
    listed_.clear();
    return done();
  }
  stage_ = Stage::status;
  send(
      writer_.Begin("STATUS").String(listed_[status_index_].name).Atom("(MESSAGES UNSEEN)").Done());
}

void MailboxSession::sendSelect() {
  stage_ = Stage::select;
  wire_folder_ = EncodeMailboxName(folder_);
  // Reading needs no write access: EXAMINE keeps \Recent and every flag as they are.
  const bool writes = kind_ == Kind::set_flags || kind_ == Kind::delete_message;
  send(writer_.Begin(writes ? "SELECT" : "EXAMINE").String(wire_folder_).Done());
}

void MailboxSession::selected() {
  if (expected_validity_ && *expected_validity_ != validity_) {
    return fail(MailboxError::Kind::mailbox_changed, Error("mailbox changed, reload the list"));
  }
  page_out_.UIDValidity = validity_;
  const std::string uid = std::to_string(uid_);
  switch (kind_) {
    case Kind::list_messages:
      stage_ = Stage::search;
      return send(writer_.Begin("UID SEARCH ALL").Done());
    case Kind::search_messages:
      return sendSearch(false);
    case Kind::fetch_message:
      return sendFetch(FetchPurpose::message, uid, kMessageItems);
    case Kind::fetch_attachment: {
      if (!validSection(part_)) {
        return fail(MailboxError::Kind::part_not_found, Error("attachment not found"));
      }
      return sendFetch(FetchPurpose::structure, uid,
                       "(UID BODYSTRUCTURE BODY.PEEK[" + part_ + ".MIME])");
    }
    case Kind::set_flags:
    case Kind::delete_message:
      // UID STORE and UID MOVE answer OK for a UID that is gone; ask first.
      stage_ = Stage::search;
      return send(writer_.Begin("UID SEARCH UID").Atom(uid).Done());
    default:
      return;
  }
}

void MailboxSession::sendSearch(bool ascii) {
  stage_ = Stage::search;
  send(writer_.Begin(ascii ? "UID SEARCH CHARSET US-ASCII TEXT" : "UID SEARCH CHARSET UTF-8 TEXT")
           .String(query_)
           .Done());
}

void MailboxSession::searched() {
  std::vector<std::uint32_t> uids;
  uids.reserve(found_.size());
  for (std::uint32_t n : found_) {
    if (n != 0) uids.push_back(n);
  }
  found_ = {};
  std::sort(uids.begin(), uids.end(), std::greater<>());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());

  if (kind_ == Kind::set_flags || kind_ == Kind::delete_message) {
    if (std::find(uids.begin(), uids.end(), uid_) == uids.end()) {
      return fail(MailboxError::Kind::message_not_found, Error("message not found"));
    }
    if (kind_ == Kind::delete_message) return deleteDecided();
    auto add = [&](std::optional<bool> on, std::string_view flag) {
      if (on)
        stores_.push_back(std::string(*on ? "+" : "-") + "FLAGS.SILENT (" + std::string(flag) +
                          ")");
    };
    add(change_.read, "\\Seen");
    add(change_.flagged, "\\Flagged");
    return storeNext();
  }

  page_out_.Total = static_cast<std::int64_t>(uids.size());
  page_out_.Page = page_;
  page_out_.PageSize = page_size_;
  using Wide = __int128;
  Wide start = (Wide(page_) - 1) * page_size_;
  if (start >= Wide(uids.size())) return done();
  Wide end = std::min<Wide>(start + page_size_, Wide(uids.size()));
  wanted_.assign(uids.begin() + static_cast<std::ptrdiff_t>(start),
                 uids.begin() + static_cast<std::ptrdiff_t>(end));
  sendFetch(FetchPurpose::summaries, SequenceSet::FromNumbers(wanted_).Text(), kSummaryItems);
}

void MailboxSession::sendFetch(FetchPurpose purpose, const std::string& set,
                               std::string_view items) {
  stage_ = Stage::fetch;
  purpose_ = purpose;
  fetched_.reset();
  send(writer_.Begin("UID FETCH").Atom(set).Atom(items).Done());
}

void MailboxSession::fetched() {
  switch (purpose_) {
    case FetchPurpose::summaries: {
      // Newest first, whatever order the server answered in.
      std::sort(summaries_.begin(), summaries_.end(),
                [](const MessageSummary& a, const MessageSummary& b) { return a.UID > b.UID; });
      if (kind_ == Kind::set_flags) {
        if (summaries_.empty()) {
          return fail(MailboxError::Kind::message_not_found, Error("message not found"));
        }
        return done();
      }
      page_out_.Messages = std::move(summaries_);
      summaries_ = {};
      return done();
    }
    case FetchPurpose::message: {
      if (!fetched_) return fail(MailboxError::Kind::message_not_found, Error("message not found"));
      FetchData m = std::move(*fetched_);
      fetched_.reset();
      MessageSummary s = SummarizeByUID(m);
      message_out_.UID = uid_;
      message_out_.UIDValidity = validity_;
      message_out_.From = s.From;
      message_out_.To = std::move(s.To);
      message_out_.Cc = std::move(s.Cc);
      message_out_.Subject = std::move(s.Subject);
      message_out_.Date = s.Date;
      message_out_.IsRead = s.IsRead;
      message_out_.IsFlagged = s.IsFlagged;
      if (m.envelope) {
        message_out_.ReplyTo = allAddresses(m.envelope->reply_to);
        message_out_.MessageID = m.envelope->message_id;
      }
      auto section = std::find_if(m.sections.begin(), m.sections.end(),
                                  [](const BodySection& b) { return b.data.has_value(); });
      if (section != m.sections.end()) {
        std::string raw = std::move(*section->data);
        m = {};
        message_out_.References = headerField(raw, "References");
        if (message_out_.MessageID.empty()) message_out_.MessageID = headerField(raw, "Message-ID");
        MessageContent content = WalkMessage(raw);
        raw = {};
        message_out_.TextBody = std::move(content.text);
        message_out_.HTMLBody = std::move(content.html);
        message_out_.Attachments = std::move(content.attachments);
      }
      return done();
    }
    case FetchPurpose::structure: {
      if (!fetched_ || !fetched_->structure) {
        return fail(MailboxError::Kind::message_not_found, Error("message not found"));
      }
      const BodyPart* part = findPart(*fetched_->structure, part_);
      if (!part || !servable(*part)) {
        return fail(MailboxError::Kind::part_not_found, Error("attachment not found"));
      }
      std::string header;
      for (BodySection& b : fetched_->sections) {
        if (b.data && EqualsNoCase(b.section, part_ + ".MIME")) header = std::move(*b.data);
      }
      fetched_.reset();
      part_header_ = ParsePartHeader(header);
      attachment_.ContentType = part_header_.content_type;
      attachment_.Filename = part_header_.filename;
      // The part's bytes go through the decoder as they arrive (RFC 3501 §6.4.5 BODY[part]).
      sink_.marker = "BODY[" + part_ + "] {";
      sink_.decoder.emplace(part_header_.transfer_encoding);
      sink_.out = &attachment_.Bytes;
      sink_.used = false;
      parser().DivertLiterals(&sink_);
      return sendFetch(FetchPurpose::body, std::to_string(uid_), "(UID BODY.PEEK[" + part_ + "])");
    }
    case FetchPurpose::body: {
      parser().DivertLiterals(nullptr);
      if (!sink_.used && !fetched_) {
        return fail(MailboxError::Kind::message_not_found, Error("message not found"));
      }
      // A part sent as a quoted string rather than a literal was not diverted.
      if (!sink_.used && fetched_) {
        for (BodySection& b : fetched_->sections) {
          if (b.data && EqualsNoCase(b.section, part_))
            sink_.decoder->Feed(*b.data, attachment_.Bytes);
        }
      }
      fetched_.reset();
      sink_.decoder->Finish(attachment_.Bytes);
      sink_.decoder.reset();
      return done();
    }
  }
}

void MailboxSession::storeNext() {
  if (stores_.empty()) {
    if (kind_ == Kind::delete_message) {
      stage_ = Stage::expunge;
      return send(writer_.Begin("UID EXPUNGE").Atom(std::to_string(uid_)).Done());
    }
    wanted_ = {uid_};
    return sendFetch(FetchPurpose::summaries, std::to_string(uid_), kSummaryItems);
  }
  stage_ = Stage::store;
  std::string items = std::move(stores_.front());
  stores_.erase(stores_.begin());
  send(writer_.Begin("UID STORE").Atom(std::to_string(uid_)).Atom(items).Done());
}

void MailboxSession::deleteDecided() {
  const std::string uid = std::to_string(uid_);
  // RFC 4315 UID EXPUNGE removes this one message; a plain EXPUNGE would take every message
  // marked \Deleted with it, so without UIDPLUS nothing is removed.
  const bool uidplus = hasCapability("UIDPLUS");
  if (sameMailbox(wire_folder_, trash_)) {
    if (!uidplus) {
      return fail(MailboxError::Kind::cannot_delete,
                  Error::Wrap("failed to delete message",
                              Error("the server cannot remove one message alone (no UIDPLUS)")));
    }
    stores_ = {"+FLAGS.SILENT (\\Deleted)"};
    return storeNext();
  }
  if (hasCapability("MOVE")) {
    // RFC 6851.
    stage_ = Stage::move;
    return send(writer_.Begin("UID MOVE").Atom(uid).String(trash_).Done());
  }
  if (!uidplus) {
    return fail(MailboxError::Kind::cannot_delete,
                Error::Wrap("failed to delete message",
                            Error("the server cannot move messages safely (no MOVE or UIDPLUS)")));
  }
  stage_ = Stage::copy;
  send(writer_.Begin("UID COPY").Atom(uid).String(trash_).Done());
}

void MailboxSession::done() {
  if (kind_ == Kind::set_flags && !summaries_.empty()) {
    page_out_.Messages = std::move(summaries_);
    summaries_ = {};
  }
  logout();
}

MailboxResult<std::vector<Folder>> MailboxSession::TakeFolders() {
  if (error_) return std::move(*error_);
  return std::move(folders_);
}

MailboxResult<MessagePage> MailboxSession::TakePage() {
  if (error_) return std::move(*error_);
  return std::move(page_out_);
}

MailboxResult<FullMessage> MailboxSession::TakeMessage() {
  if (error_) return std::move(*error_);
  return std::move(message_out_);
}

MailboxResult<AttachmentData> MailboxSession::TakeAttachment() {
  if (error_) return std::move(*error_);
  return std::move(attachment_);
}

MailboxResult<MessageSummary> MailboxSession::TakeSummary() {
  if (error_) return std::move(*error_);
  if (page_out_.Messages.empty())
    return problem(MailboxError::Kind::message_not_found, "message not found");
  return std::move(page_out_.Messages.front());
}

MailboxResult<bool> MailboxSession::TakeDone() {
  if (error_) return std::move(*error_);
  return true;
}

}  // namespace kvt::mail::imap
