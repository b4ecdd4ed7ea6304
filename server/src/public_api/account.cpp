#include "public_api/account.h"

#include <boost/url/encoding_opts.hpp>
#include <boost/url/pct_string_view.hpp>

namespace kvt::public_api {

Result<MailAccount> GetAccountByEmail(db::Database& db, const std::string& address) {
  std::optional<MailAccount> found;
  const Status st = db.Query(
      "SELECT id, imap_host, imap_port, smtp_host, smtp_port, email, app_password FROM "
      "mail_accounts WHERE email = ?",
      {address}, [&](const db::Row& row) -> Status {
        if (!found) {
          MailAccount a;
          a.ID = row.Int(0);
          a.IMAPHost = row.Text(1);
          a.IMAPPort = row.Int(2);
          a.SMTPHost = row.OptText(3).value_or("");
          a.SMTPPort = row.Int(4);
          a.Email = row.Text(5);
          a.AppPassword = row.Text(6);
          found = std::move(a);
        }
        return std::nullopt;
      });
  if (st) return *st;
  if (!found) return Error("no account with that address");
  return *found;
}

std::string DecodeAccountIDParam(std::string_view once_decoded) {
  const auto valid = boost::urls::make_pct_string_view(once_decoded);
  if (!valid) return "";
  boost::urls::encoding_opts opts;
  opts.space_as_plus = true;
  return valid->decode(opts);
}

}  // namespace kvt::public_api
