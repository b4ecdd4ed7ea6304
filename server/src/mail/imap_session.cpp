#include "mail/imap_session.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <variant>

#include "mail/encoded_words.h"
#include "mail/imap_date.h"
#include "mail/mime.h"

namespace kvt::mail::imap {
namespace {

constexpr std::string_view kSummaryItems = "(ENVELOPE FLAGS)";
constexpr std::string_view kMessageItems = "(ENVELOPE FLAGS BODY[])";

// The first real address of a list: group markers (RFC 3501 §7.4.2) name no mailbox.
const Address* firstAddress(const std::vector<Address>& list) {
  for (const Address& a : list) {
    if (!a.group_marker) return &a;
  }
  return nullptr;
}

std::string addressText(const Address& a) {
  return DecodeHeaderText(a.mailbox) + "@" + DecodeHeaderText(a.host);
}

std::string displayForm(const Address& a) {
  std::string name = DecodeHeaderText(a.name);
  if (name.empty()) return addressText(a);
  return name + " <" + addressText(a) + ">";
}

// Greeting, LOGIN, SELECT INBOX when asked, the operation's own work, and LOGOUT on every path
// once the server has greeted.
template <class T, class Work>
Result<T> session(Transport& t, const std::string& user, const std::string& password, bool select,
                  Work work) {
  Client c(t);
  if (Status s = c.Greet()) return Error::Wrap("failed to connect", std::move(*s));
  Result<T> result = [&]() -> Result<T> {
    if (Status s = c.Login(user, password)) return Error::Wrap("login failed", std::move(*s));
    std::uint32_t count = 0;
    if (select) {
      auto m = c.Select("INBOX");
      if (!m) return Error::Wrap("failed to select INBOX", m.error());
      count = *m;
    }
    return work(c, count);
  }();
  c.Logout();
  return result;
}

}  // namespace

Email Summarize(const FetchData& message, bool with_to) {
  Email e;
  e.ID = std::to_string(message.number);
  if (message.envelope) {
    const Envelope& env = *message.envelope;
    if (const Address* from = firstAddress(env.from)) e.From = displayForm(*from);
    if (with_to) {
      if (const Address* to = firstAddress(env.to)) e.To = addressText(*to);
    }
    e.Subject = DecodeHeaderText(env.subject);
    e.Date = ParseEnvelopeDate(env.date);
  }
  if (message.flags) {
    e.IsRead =
        std::find(message.flags->begin(), message.flags->end(), "\\Seen") != message.flags->end();
  }
  return e;
}

Status RunTestConnection(Transport& t, const std::string& user, const std::string& password) {
  auto r = session<std::monostate>(t, user, password, false,
                                   [](Client&, std::uint32_t) { return std::monostate{}; });
  if (!r) return r.error();
  return std::nullopt;
}

Result<EmailListResponse> RunFetchEmails(Transport& t, const std::string& user,
                                         const std::string& password, std::int64_t page,
                                         std::int64_t page_size) {
  return session<EmailListResponse>(
      t, user, password, true, [&](Client& c, std::uint32_t count) -> Result<EmailListResponse> {
        EmailListResponse out;
        out.Total = count;
        out.Page = page;
        out.PageSize = page_size;
        auto window = PageWindow(count, page, page_size);
        if (!window) return out;
        const std::size_t wanted = window->second - window->first + 1;
        Status s = c.Fetch(SequenceSet::Range(window->first, window->second), kSummaryItems,
                           [&](FetchData&& m) {
                             // Flags-only updates carry no envelope and make no entry.
                             if (m.envelope && out.Emails.size() < wanted) {
                               out.Emails.push_back(Summarize(m, true));
                             }
                           });
        if (s) return Error::Wrap("failed to fetch messages", std::move(*s));
        return out;
      });
}

Result<Email> RunFetchEmail(Transport& t, const std::string& user, const std::string& password,
                            std::uint32_t number) {
  return session<Email>(t, user, password, true, [&](Client& c, std::uint32_t) -> Result<Email> {
    // IMAP numbers messages from 1; there is nothing to ask for.
    if (number == 0) return Error("message not found");
    std::optional<FetchData> message;
    Status s = c.Fetch(SequenceSet::Range(number, number), kMessageItems, [&](FetchData&& m) {
      // Later answers for the same number are read and dropped.
      if (!message && m.envelope) message = std::move(m);
    });
    if (!message) {
      // A server that answered without the message (a number past the end, for one) has no
      // such message; a connection that failed on the way says why.
      if (s && !c.Usable()) return Error::Wrap("failed to fetch message", std::move(*s));
      return Error("message not found");
    }
    if (s) return Error::Wrap("failed to fetch message", std::move(*s));
    Email e = Summarize(*message, true);
    e.ID = std::to_string(number);
    auto section = std::find_if(message->sections.begin(), message->sections.end(),
                                [](const BodySection& b) { return b.data.has_value(); });
    if (section != message->sections.end()) {
      std::string raw = std::move(*section->data);
      message.reset();  // only the raw message is needed from here on
      MessageBodies bodies = parseMIMEMessage(raw);
      e.TextBody = std::move(bodies.text);
      e.HTMLBody = std::move(bodies.html);
    }
    return e;
  });
}

Result<std::vector<Email>> RunSearchEmails(Transport& t, const std::string& user,
                                           const std::string& password, const std::string& query) {
  return session<std::vector<Email>>(
      t, user, password, true, [&](Client& c, std::uint32_t) -> Result<std::vector<Email>> {
        auto found = c.SearchText(query);
        if (!found) return Error::Wrap("search failed", found.error());
        std::vector<Email> out;
        std::vector<std::uint32_t> kept;
        for (std::uint32_t n : *found) {
          if (kept.size() == kMaxSearchResults) break;
          if (n != 0) kept.push_back(n);
        }
        if (kept.empty()) return out;
        const std::size_t wanted = kept.size();
        Status s =
            c.Fetch(SequenceSet::FromNumbers(std::move(kept)), kSummaryItems, [&](FetchData&& m) {
              if (m.envelope && out.size() < wanted) {
                out.push_back(Summarize(m, false));
              }
            });
        if (s) return Error::Wrap("failed to fetch messages", std::move(*s));
        return out;
      });
}

}  // namespace kvt::mail::imap
