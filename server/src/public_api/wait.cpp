// The public wait for new mail in a folder.
#include <variant>

#include "models/mailbox_json.h"
#include "public_api/account.h"
#include "public_api/handlers.h"
#include "usecases/paging.h"
#include "usecases/wait.h"

namespace kvt::public_api {

namespace {

std::string_view invalidParam(std::string_view name) {
  return name == "after_uid" ? "after_uid parameter must be a whole number from 0 to 4294967295"
                             : "timeout parameter must be a whole number from 1 to 60";
}

}  // namespace

Task<PublicResult> WaitForMails(const PublicAPIContext& ctx) {
  const http::Request& req = ctx.Request;
  usecases::WaitRequest wait;
  wait.folder = req.Query("folder").value_or("");
  if (wait.folder.empty())
    co_return PublicFailure{400, "folder parameter is required", "VALIDATION_ERROR"};
  const auto params = usecases::ReadWaitParams(req.Query("after_uid"), req.Query("timeout"));
  if (const auto* bad = std::get_if<std::string_view>(&params))
    co_return PublicFailure{400, std::string(invalidParam(*bad)), "VALIDATION_ERROR"};
  wait.after_uid = std::get<usecases::WaitParams>(params).after_uid;
  wait.timeout = std::get<usecases::WaitParams>(params).timeout;
  if (const auto given = req.Query("uid_validity")) {
    wait.uid_validity = usecases::ParseUID(*given);
    if (!wait.uid_validity)
      co_return PublicFailure{400, "uid_validity parameter must be a positive whole number",
                              "VALIDATION_ERROR"};
  }
  auto slot = ctx.Services.public_waits->Take();
  if (!slot) co_return PublicFailure{503, "Too many waits at once", "SERVICE_UNAVAILABLE"};
  auto account = co_await GetAccountByEmail(ctx);
  if (!account) co_return AnswerForAccount(account.error());
  wait.account_id = account->ID;
  auto answer = co_await usecases::WaitForMail(ctx.Services, std::move(wait));
  if (!answer) {
    const usecases::WaitFailure& f = answer.error();
    co_return PublicFailure{f.status, f.text, f.code};
  }
  PublicAnswer done;
  done.message = answer->timed_out ? "No new messages" : "New messages fetched successfully";
  done.meta.Total = static_cast<std::int64_t>(answer->messages.size());
  done.data = [answer = std::move(*answer)](json::Writer& w) { usecases::WriteJSON(w, answer); };
  co_return done;
}

}  // namespace kvt::public_api
