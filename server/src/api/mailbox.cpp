// Console API: reading an account's INBOX and sending from the account.
#include <optional>

#include "api/handlers.h"
#include "api/params.h"
#include "api/query_one.h"
#include "api/services.h"
#include "http/respond.h"

namespace kvt::api {

namespace {

using http::RespondError;
using http::RespondJSON;

// Reads the IMAP settings of the account named by the path's id; answers the failure itself.
// The database connection is released before the caller talks to the mail server.
std::optional<MailAccount> mailboxAccount(std::int64_t id, Response& res) {
  MailAccount a;
  const OneRow r = QueryOne(
      "SELECT id, imap_host, imap_port, email, app_password FROM mail_accounts WHERE id = ?", {id},
      [&](const db::Row& row) {
        a.ID = row.Int(0);
        a.IMAPHost = row.Text(1);
        a.IMAPPort = row.Int(2);
        a.Email = row.Text(3);
        a.AppPassword = row.Text(4);
      });
  if (r.found == Found::kNoRow) {
    RespondError(res, 404, "Account not found");
    return std::nullopt;
  }
  if (r.found == Found::kError) {
    RespondError(res, 500, r.error);
    return std::nullopt;
  }
  return a;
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

  MailAccount a;
  const OneRow r = QueryOne(
      "SELECT id, smtp_host, smtp_port, email, app_password FROM mail_accounts WHERE id = ?", {*id},
      [&](const db::Row& row) {
        a.ID = row.Int(0);
        a.SMTPHost = row.OptText(1).value_or("");
        a.SMTPPort = row.Int(2);
        a.Email = row.Text(3);
        a.AppPassword = row.Text(4);
      });
  if (r.found == Found::kNoRow) return RespondError(res, 404, "Account not found");
  if (r.found == Found::kError) return RespondError(res, 500, r.error);
  if (a.SMTPHost.empty()) return RespondError(res, 400, "SMTP not configured for this account");

  const Status st = SharedSMTP().SendEmail(a.SMTPHost, a.SMTPPort, a.Email, a.AppPassword, *mail);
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
