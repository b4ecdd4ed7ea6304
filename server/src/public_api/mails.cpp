// The public mail endpoints: list, search and send for outside clients.
#include "models/json_mapping.h"
#include "public_api/account.h"
#include "public_api/handlers.h"
#include "usecases/mail_calls.h"
#include "usecases/paging.h"
#include "usecases/send.h"

namespace kvt::public_api {

namespace {

constexpr std::int64_t kListPageSize = 20;

Task<PublicResult> searchMails(const PublicAPIContext& ctx, MailAccount account) {
  const usecases::Services& s = ctx.Services;
  const std::int64_t id = account.ID;
  auto hits = co_await usecases::WithSignIn(
      s, id, mail::AccountFrom(std::move(account)),
      [&](mail::Account a) { return s.mail.SearchEmails(std::move(a), ctx.Query); });
  if (!hits) co_return PublicFailure{500, hits.error().Text(), "INTERNAL_ERROR"};
  const auto total = static_cast<std::int64_t>(hits->size());
  PublicAnswer answer;
  answer.message = "Emails fetched successfully";
  answer.meta.Query = ctx.Query;
  answer.meta.Total = total;
  answer.data = [hits = std::move(*hits), query = ctx.Query, total](json::Writer& w) {
    w.BeginObject().Key("emails");
    WriteJSON(w, hits);
    w.Member("query", query).Member("total", total).EndObject();
  };
  co_return answer;
}

Task<PublicResult> listMails(const PublicAPIContext& ctx, MailAccount account) {
  const std::int64_t page = usecases::MailboxPage(ctx.Request.Query("page"));
  const usecases::Services& s = ctx.Services;
  const std::int64_t id = account.ID;
  auto list = co_await usecases::WithSignIn(
      s, id, mail::AccountFrom(std::move(account)),
      [&](mail::Account a) { return s.mail.FetchEmails(std::move(a), page, kListPageSize); });
  if (!list) co_return PublicFailure{500, list.error().Text(), "INTERNAL_ERROR"};
  PublicAnswer answer;
  answer.message = "Emails fetched successfully";
  answer.meta.Page = page;
  answer.meta.Limit = kListPageSize;
  answer.meta.Total = list->Total;
  answer.data = [list = std::move(*list)](json::Writer& w) { WriteJSON(w, list); };
  co_return answer;
}

}  // namespace

Task<PublicResult> ListOrSearchMails(const PublicAPIContext& ctx) {
  auto account = co_await GetAccountByEmail(ctx);
  if (!account) co_return AnswerForAccount(account.error());
  // Awaited into a local before co_return: g++ 12 miscompiles `co_return co_await` of a
  // coroutine that takes references.
  if (ctx.Query.empty()) {
    PublicResult list = co_await listMails(ctx, std::move(*account));
    co_return list;
  }
  PublicResult hits = co_await searchMails(ctx, std::move(*account));
  co_return hits;
}

Task<PublicResult> SendMail(const PublicAPIContext& ctx) {
  auto mail = usecases::DecodeSendBody(ctx.Request);
  if (!mail) co_return PublicFailure{400, "Invalid request body", "VALIDATION_ERROR"};
  if (auto refused = usecases::CheckSendInput(*mail))
    co_return PublicFailure{400, std::move(*refused), "VALIDATION_ERROR"};
  auto account = co_await GetAccountByEmail(ctx);
  if (!account) co_return AnswerForAccount(account.error());
  // The answer echoes to and subject; the rest moves into the send.
  std::string to = mail->To;
  std::string subject = mail->Subject;
  auto failed =
      co_await usecases::SendFromAccount(ctx.Services, std::move(*account), std::move(*mail));
  if (failed) co_return PublicFailure{failed->status, std::move(failed->message), failed->code};
  PublicAnswer answer;
  answer.message = "Email sent successfully";
  answer.data = [to = std::move(to), subject = std::move(subject)](json::Writer& w) {
    w.BeginObject().Member("subject", subject).Member("to", to).EndObject();
  };
  co_return answer;
}

}  // namespace kvt::public_api
