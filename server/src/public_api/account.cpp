#include "public_api/account.h"

#include "public_api/envelope.h"

#include <boost/url/encoding_opts.hpp>
#include <boost/url/pct_string_view.hpp>

namespace kvt::public_api {

Task<store::Outcome<MailAccount>> GetAccountByEmail(const PublicAPIContext& ctx) {
  auto within = ctx.Token ? ctx.Token->accounts : std::nullopt;
  return ctx.Services.stores.Accounts().FindByEmail(ctx.AccountID, std::move(within));
}

PublicFailure AnswerForAccount(const store::Failure& failure) {
  if (failure.kind == store::ErrorKind::kUnreadableSecret)
    return {500, std::string(store::kUnreadablePasswordText), "INTERNAL_ERROR"};
  return {404, "Account not found", "NOT_FOUND"};
}

std::string DecodeAccountIDParam(std::string_view once_decoded) {
  const auto valid = boost::urls::make_pct_string_view(once_decoded);
  if (!valid) return "";
  boost::urls::encoding_opts opts;
  opts.space_as_plus = true;
  return valid->decode(opts);
}

}  // namespace kvt::public_api
