#include "api/account_row.h"

#include "api/query_one.h"
#include "http/respond.h"

namespace kvt::api {

MailAccount AccountFromRow(const db::Row& row, std::initializer_list<AccountColumn> columns) {
  MailAccount a;
  int col = 0;
  for (const AccountColumn c : columns) {
    using enum AccountColumn;
    if (c == kID) a.ID = row.Int(col);
    if (c == kName) a.Name = row.Text(col);
    if (c == kIMAPHost) a.IMAPHost = row.Text(col);
    if (c == kIMAPPort) a.IMAPPort = row.Int(col);
    if (c == kSMTPHost) a.SMTPHost = row.Text(col);
    if (c == kSMTPPort) a.SMTPPort = row.Int(col);
    if (c == kEmail) a.Email = row.Text(col);
    if (c == kAppPassword) a.AppPassword = row.Text(col);
    if (c == kCreatedAt) a.CreatedAt = row.Time(col);
    if (c == kUpdatedAt) a.UpdatedAt = row.Time(col);
    ++col;
  }
  return a;
}

std::optional<MailAccount> ReadAccountOrAnswer(std::string_view sql, std::int64_t id,
                                               std::initializer_list<AccountColumn> columns,
                                               http::Response& res) {
  MailAccount a;
  const OneRow r =
      QueryOne(sql, {id}, [&](const db::Row& row) { a = AccountFromRow(row, columns); });
  if (r.found == Found::kNoRow) {
    http::RespondError(res, 404, "Account not found");
    return std::nullopt;
  }
  if (r.found == Found::kError) {
    http::RespondError(res, 500, r.error);
    return std::nullopt;
  }
  return a;
}

}  // namespace kvt::api
