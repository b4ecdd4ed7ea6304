#include "public_api/account.h"

#include <boost/url/encoding_opts.hpp>
#include <boost/url/pct_string_view.hpp>

#include "api/account_row.h"

namespace kvt::public_api {

Result<MailAccount> GetAccountByEmail(db::Database& db, const std::string& address) {
  std::optional<MailAccount> found;
  const Status st = db.Query(
      "SELECT id, imap_host, imap_port, smtp_host, smtp_port, email, app_password FROM "
      "mail_accounts WHERE email = ?",
      {address}, [&](const db::Row& row) -> Status {
        using enum api::AccountColumn;
        if (!found) {
          found = api::AccountFromRow(
              row, {kID, kIMAPHost, kIMAPPort, kSMTPHost, kSMTPPort, kEmail, kAppPassword});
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
