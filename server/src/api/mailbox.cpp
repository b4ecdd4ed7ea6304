// Console API: reading an account's INBOX and sending from the account.
#include <optional>

#include "api/account_row.h"
#include "api/handlers.h"
#include "api/params.h"
#include "api/services.h"
#include "http/respond.h"

namespace kvt::api {

namespace {

using http::RespondError;
using http::RespondJSON;

// Reads the IMAP settings of the account named by the path's id; answers the failure itself.
std::optional<MailAccount> mailboxAccount(std::int64_t id, Response& res) {
  using enum AccountColumn;
  return ReadAccountOrAnswer(
      "SELECT id, imap_host, imap_port, email, app_password FROM mail_accounts WHERE id = ?", id,
      {kID, kIMAPHost, kIMAPPort, kEmail, kAppPassword}, res);
}

}  // namespace

void GetEmails(const Request& req, Response& res) {
  const auto id = ParseAccountID(req.PathParam("id"));
  if (!id) return RespondError(res, 400, "Invalid account ID");
  const auto account = mailboxAccount(*id, res);
  if (!account) return;
  const std::int64_t page = MailboxPage(req.Query("page"));
  const std::int64_t page_size = MailboxPageSize(req.Query("page_size"));
  const auto list = SharedIMAP().FetchEmails(account->IMAPHost, account->IMAPPort, account->Email,
                                             account->AppPassword, page, page_size);
  if (!list) return RespondError(res, 500, list.error().Text());
  RespondJSON(res, 200, *list);
}

void GetEmail(const Request& req, Response& res) {
  const auto id = ParseAccountID(req.PathParam("id"));
  if (!id) return RespondError(res, 400, "Invalid account ID");
  const auto number = ParseEmailID(req.PathParam("emailId"));
  if (!number) return RespondError(res, 400, "Invalid email ID");
  const auto account = mailboxAccount(*id, res);
  if (!account) return;
  const auto email = SharedIMAP().FetchEmail(account->IMAPHost, account->IMAPPort, account->Email,
                                             account->AppPassword, *number);
  if (!email) return RespondError(res, 500, email.error().Text());
  RespondJSON(res, 200, *email);
}

void SearchEmails(const Request& req, Response& res) {
  const auto id = ParseAccountID(req.PathParam("id"));
  if (!id) return RespondError(res, 400, "Invalid account ID");
  const std::string q = req.Query("q").value_or("");
  if (q.empty()) return RespondError(res, 400, "Search query is required");
  const auto account = mailboxAccount(*id, res);
  if (!account) return;
  const auto hits = SharedIMAP().SearchEmails(account->IMAPHost, account->IMAPPort, account->Email,
                                              account->AppPassword, q);
  if (!hits) return RespondError(res, 500, hits.error().Text());
  RespondJSON(res, 200, [&](json::Writer& w) {
    w.BeginObject().Key("emails");
    WriteJSON(w, *hits);
    w.Member("query", q).Member("total", static_cast<std::int64_t>(hits->size())).EndObject();
  });
}

void SendEmailHandler(const Request& req, Response& res) {
  const auto id = ParseAccountID(req.PathParam("id"));
  if (!id) return RespondError(res, 400, "Invalid account ID");
  const auto mail = DecodeSendEmailRequest(req.body);
  if (!mail) return RespondError(res, 400, "Invalid request body");
  if (mail->To.empty()) return RespondError(res, 400, "recipient 'to' is required");
  if (mail->Subject.empty()) return RespondError(res, 400, "subject is required");
  if (mail->Body.empty()) return RespondError(res, 400, "body is required");

  using enum AccountColumn;
  const auto a = ReadAccountOrAnswer(
      "SELECT id, smtp_host, smtp_port, email, app_password FROM mail_accounts WHERE id = ?", *id,
      {kID, kSMTPHost, kSMTPPort, kEmail, kAppPassword}, res);
  if (!a) return;
  if (a->SMTPHost.empty()) return RespondError(res, 400, "SMTP not configured for this account");

  const Status st =
      SharedSMTP().SendEmail(a->SMTPHost, a->SMTPPort, a->Email, a->AppPassword, *mail);
  if (st) return RespondError(res, 500, st->Text());
  RespondJSON(res, 200, [&](json::Writer& w) {
    w.BeginObject()
        .Key("data")
        .BeginObject()
        .Member("subject", mail->Subject)
        .Member("to", mail->To)
        .EndObject();
    w.Member("message", "Email sent successfully").Member("success", true).EndObject();
  });
}

}  // namespace kvt::api
