// Console API: the stored mail accounts and their connection tests.
#include <optional>
#include <vector>

#include "api/account_row.h"
#include "api/handlers.h"
#include "api/params.h"
#include "api/query_one.h"
#include "api/services.h"
#include "http/respond.h"

namespace kvt::api {

namespace {

using http::RespondError;
using http::RespondJSON;

constexpr std::string_view kAccountRead =
    "SELECT id, name, imap_host, imap_port, smtp_host, smtp_port, email, created_at, updated_at "
    "FROM mail_accounts WHERE id = ?";

// The account read's columns; the password is never selected for an answer.
MailAccount accountFromRow(const db::Row& row) {
  using enum AccountColumn;
  return AccountFromRow(row, {kID, kName, kIMAPHost, kIMAPPort, kSMTPHost, kSMTPPort, kEmail,
                              kCreatedAt, kUpdatedAt});
}

OneRow readAccount(std::int64_t id, MailAccount& out) {
  return QueryOne(kAccountRead, {id}, [&](const db::Row& row) { out = accountFromRow(row); });
}

std::optional<std::int64_t> accountIDOrAnswer(const Request& req, Response& res) {
  auto id = ParseAccountID(req.PathParam("id"));
  if (!id) RespondError(res, 400, "Invalid account ID");
  return id;
}

void respondTestResult(Response& res, const Status& failure, std::string_view success_message) {
  RespondJSON(res, 200, [&](json::Writer& w) {
    w.BeginObject();
    if (failure) {
      w.Member("error", failure->Text()).Member("success", false);
    } else {
      w.Member("message", success_message).Member("success", true);
    }
    w.EndObject();
  });
}

}  // namespace

void ListMailAccounts(const Request&, Response& res) {
  std::vector<MailAccount> accounts;
  const Status st = db::Shared().Query(
      "SELECT id, name, imap_host, imap_port, smtp_host, smtp_port, email, created_at, updated_at "
      "FROM mail_accounts ORDER BY created_at DESC, id DESC",
      {}, [&](const db::Row& row) -> Status {
        accounts.push_back(accountFromRow(row));
        return std::nullopt;
      });
  if (st) return RespondError(res, 500, st->Text());
  RespondJSON(res, 200, accounts);
}

void GetMailAccount(const Request& req, Response& res) {
  const auto id = accountIDOrAnswer(req, res);
  if (!id) return;
  MailAccount account;
  const OneRow r = readAccount(*id, account);
  if (r.found == Found::kNoRow) return RespondError(res, 404, "Account not found");
  if (r.found == Found::kError) return RespondError(res, 500, r.error);
  RespondJSON(res, 200, account);
}

void CreateMailAccount(const Request& req, Response& res) {
  auto body = DecodeMailAccountCreate(req.body);
  if (!body) return RespondError(res, 400, "Invalid request body");
  if (body->Name.empty() || body->IMAPHost.empty() || body->Email.empty() ||
      body->AppPassword.empty()) {
    return RespondError(res, 400, "Name, IMAP host, email, and password are required");
  }
  if (body->IMAPPort == 0) body->IMAPPort = 993;
  if (body->SMTPPort == 0) body->SMTPPort = 587;
  const auto inserted = db::Shared().Exec(
      "INSERT INTO mail_accounts (name, imap_host, imap_port, smtp_host, smtp_port, email, "
      "app_password) "
      "VALUES (?, ?, ?, ?, ?, ?, ?)",
      {body->Name, body->IMAPHost, body->IMAPPort, body->SMTPHost, body->SMTPPort, body->Email,
       body->AppPassword});
  if (!inserted) return RespondError(res, 500, inserted.error().Text());
  // The read-back reports no failure of its own: the answer is what it read.
  MailAccount account;
  readAccount(inserted->last_insert_id, account);
  RespondJSON(res, 201, account);
}

void UpdateMailAccount(const Request& req, Response& res) {
  const auto id = accountIDOrAnswer(req, res);
  if (!id) return;
  auto body = DecodeMailAccountUpdate(req.body);
  if (!body) return RespondError(res, 400, "Invalid request body");

  bool exists = false;
  const OneRow e = QueryOne("SELECT EXISTS(SELECT 1 FROM mail_accounts WHERE id = ?)", {*id},
                            [&](const db::Row& row) { exists = row.Bool(0); });
  if (e.found != Found::kRow || !exists) return RespondError(res, 404, "Account not found");

  // Empty password and zero ports keep what is stored; failures of these reads leave the
  // field as given.
  if (body->AppPassword.empty()) {
    QueryOne("SELECT app_password FROM mail_accounts WHERE id = ?", {*id},
             [&](const db::Row& row) { body->AppPassword = row.Text(0); });
  }
  if (body->IMAPPort == 0) {
    QueryOne("SELECT imap_port FROM mail_accounts WHERE id = ?", {*id},
             [&](const db::Row& row) { body->IMAPPort = row.Int(0); });
  }
  if (body->SMTPPort == 0) {
    QueryOne("SELECT smtp_port FROM mail_accounts WHERE id = ?", {*id},
             [&](const db::Row& row) { body->SMTPPort = row.Int(0); });
  }

  const std::string now = FormatStoredTime(NowLocal());
  const auto updated = db::Shared().Exec(
      "UPDATE mail_accounts SET name = ?, imap_host = ?, imap_port = ?, smtp_host = ?, smtp_port = "
      "?, "
      "email = ?, app_password = ?, updated_at = ? WHERE id = ?",
      {body->Name, body->IMAPHost, body->IMAPPort, body->SMTPHost, body->SMTPPort, body->Email,
       body->AppPassword, now, *id});
  if (!updated) return RespondError(res, 500, updated.error().Text());

  MailAccount account;
  // A delete that landed after the existence check leaves nothing to show.
  if (readAccount(*id, account).found == Found::kNoRow)
    return RespondError(res, 404, "Account not found");
  RespondJSON(res, 200, account);
}

void DeleteMailAccount(const Request& req, Response& res) {
  const auto id = accountIDOrAnswer(req, res);
  if (!id) return;
  const auto deleted = db::Shared().Exec("DELETE FROM mail_accounts WHERE id = ?", {*id});
  if (!deleted) return RespondError(res, 500, deleted.error().Text());
  if (deleted->rows_affected == 0) return RespondError(res, 404, "Account not found");
  RespondJSON(res, 200, [](json::Writer& w) {
    w.BeginObject().Member("message", "Account deleted").EndObject();
  });
}

void TestMailAccount(const Request& req, Response& res) {
  const auto id = accountIDOrAnswer(req, res);
  if (!id) return;
  using enum AccountColumn;
  const auto a = ReadAccountOrAnswer(
      "SELECT id, name, imap_host, imap_port, email, app_password FROM mail_accounts WHERE id = ?",
      *id, {kID, kName, kIMAPHost, kIMAPPort, kEmail, kAppPassword}, res);
  if (!a) return;
  const Status st = SharedIMAP().TestConnection(a->IMAPHost, a->IMAPPort, a->Email, a->AppPassword);
  respondTestResult(res, st, "IMAP connection successful");
}

void TestSMTPAccount(const Request& req, Response& res) {
  const auto id = accountIDOrAnswer(req, res);
  if (!id) return;
  using enum AccountColumn;
  const auto a = ReadAccountOrAnswer(
      "SELECT id, name, smtp_host, smtp_port, email, app_password FROM mail_accounts WHERE id = ?",
      *id, {kID, kName, kSMTPHost, kSMTPPort, kEmail, kAppPassword}, res);
  if (!a) return;
  if (a->SMTPHost.empty()) return respondTestResult(res, Error("SMTP host not configured"), "");
  const Status st = SharedSMTP().TestConnection(a->SMTPHost, a->SMTPPort, a->Email, a->AppPassword);
  respondTestResult(res, st, "SMTP connection successful");
}

}  // namespace kvt::api
