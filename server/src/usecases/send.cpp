#include "usecases/send.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "core/background.h"
#include "core/log.h"
#include "http/form_data.h"
#include "json/utf8.h"
#include "mail/smtp/recipients.h"
#include "models/json_mapping.h"
#include "usecases/failures.h"
#include "usecases/mail_calls.h"
#include "usecases/paging.h"

namespace kvt::usecases {

namespace {

bool isSingleAddress(std::string_view address) {
  return std::none_of(address.begin(), address.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return c == '<' || c == '>' || c == ' ' || u < 0x20 || u == 0x7F;
  });
}

bool hasNUL(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// The client is a copy: the copy outlives the request that started it (the services live as
// long as the program).
Task<void> saveSentCopy(const Services& s, mail::MailClient client, std::int64_t account_id,
                        mail::Account account, std::string message,
                        [[maybe_unused]] std::shared_ptr<void> under_way) {
  const auto saved =
      co_await WithSignIn(s, account_id, std::move(account), [&](mail::Account a) {
        return client.AppendToSent(std::move(a), message);
      });
  if (!saved) LogLine("failed to save the sent copy: " + saved.error().error.Text());
}

std::optional<SendEmailRequest> decodeForm(std::string_view body, std::string_view boundary) {
  auto parts = http::ParseFormData(body, boundary);
  if (!parts) return std::nullopt;
  SendEmailRequest mail;
  for (http::FormPart& part : *parts) {
    if (part.name == "attachments") {
      mail.Attachments.push_back(MailAttachment{json::ToValidUTF8(part.filename.value_or("")),
                                                std::move(part.content_type),
                                                std::move(part.value)});
      continue;
    }
    const std::string text = json::ToValidUTF8(part.value);
    if (part.name == "to") {
      mail.To = text;
    } else if (part.name == "subject") {
      mail.Subject = text;
    } else if (part.name == "body") {
      mail.Body = text;
    } else if (part.name == "cc") {
      mail.Cc = text;
    } else if (part.name == "bcc") {
      mail.Bcc = text;
    } else if (part.name == "reply_folder") {
      mail.ReplyFolder = text;
    } else if (part.name == "html") {
      if (text != "true" && text != "false") return std::nullopt;
      mail.HTML = text == "true";
    } else if (part.name == "reply_to_uid") {
      if (text.empty()) continue;
      const auto uid = ParseWholeNumber(text, false);
      if (!uid) return std::nullopt;
      mail.ReplyToUID = uid;
    }
  }
  return mail;
}

}  // namespace

std::optional<SendEmailRequest> DecodeSendBody(const http::Request& req) {
  if (const auto boundary = http::FormDataBoundary(req.Header("Content-Type")))
    return decodeForm(req.body, *boundary);
  return DecodeSendEmailRequest(req.body);
}

std::optional<std::string> CheckSendInput(const SendEmailRequest& mail) {
  if (mail.To.empty()) return "recipient 'to' is required";
  if (mail.Subject.empty()) return "subject is required";
  if (mail.Body.empty()) return "body is required";
  for (const std::string* list : {&mail.To, &mail.Cc, &mail.Bcc}) {
    for (const std::string& address : mail::parseRecipients(*list)) {
      if (!isSingleAddress(address)) return "invalid recipient: " + address;
    }
  }
  if (hasNUL(mail.Subject)) return "subject must not contain a NUL character";
  if (hasNUL(mail.Body)) return "body must not contain a NUL character";
  if (mail.ReplyToUID &&
      (*mail.ReplyToUID < 1 || *mail.ReplyToUID > std::numeric_limits<std::uint32_t>::max()))
    return "reply_to_uid must be a positive integer";
  return std::nullopt;
}

Task<std::optional<SendFailure>> SendFromAccount(const Services& s, MailAccount account,
                                                 SendEmailRequest mail) {
  if (account.SMTPHost.empty())
    co_return SendFailure{400, "SMTP not configured for this account", "CONFIG_ERROR"};
  mail::Account from = mail::AccountFrom(account);
  if (mail.ReplyToUID) {
    std::string folder = mail.ReplyFolder.empty() ? "INBOX" : mail.ReplyFolder;
    const auto uid = static_cast<std::uint32_t>(*mail.ReplyToUID);
    auto original = co_await WithSignIn(s, account.ID, from, [&](mail::Account a) {
      return s.mail.FetchMessage(std::move(a), folder, uid, std::nullopt);
    });
    if (!original) {
      MailboxFailureAnswer answer = AnswerFor(original.error());
      co_return SendFailure{answer.status, std::move(answer.text), answer.code};
    }
    // RFC 5322 §3.6.4: the parent's References, else nothing, then the parent's id.
    mail.InReplyTo = original->MessageID;
    mail.References = original->References;
    if (!original->MessageID.empty()) {
      if (!mail.References.empty()) mail.References += ' ';
      mail.References += original->MessageID;
    }
  }
  mail.FromName = account.Name;
  mail.PlainAlternative = true;
  auto sent = co_await WithSignIn(s, account.ID, from, [&](mail::Account a) {
    return s.mail.SendEmail(std::move(a), mail);
  });
  if (!sent) co_return SendFailure{500, sent.error().Text(), "INTERNAL_ERROR"};
  if (account.SaveSent) {
    // The mail went out, and the answer says so at once: a slow or unreachable IMAP server
    // delays only the copy, and a copy that cannot be stored is logged.
    Task<void> copy = saveSentCopy(s, s.mail, account.ID, std::move(from), std::move(*sent),
                                   s.background->Hold());
    co_await StartInBackground(std::move(copy));
  }
  co_return std::nullopt;
}

}  // namespace kvt::usecases
