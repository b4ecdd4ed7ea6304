// The public mail endpoints: list, search and send for outside clients, behind the gate.
#include "api/params.h"
#include "api/services.h"
#include "models/json_mapping.h"
#include "public_api/account.h"
#include "public_api/envelope.h"
#include "public_api/gate.h"
#include "public_api/handlers.h"

namespace kvt::public_api {

namespace {

constexpr std::int64_t kListPageSize = 20;

std::string param(const http::Request& req, std::string_view name) {
  return req.Query(name).value_or("");
}

// Built before the gate runs, so refusals are audited with the parameters that came.
PublicAPIContext makeContext(const http::Request& req, bool with_query) {
  return PublicAPIContext{db::Shared(),
                          req,
                          with_query ? param(req, "q") : std::string(),
                          DecodeAccountIDParam(param(req, "account_id")),
                          param(req, "extension_id"),
                          param(req, "extension_version")};
}

// The gate and the three parameter checks both endpoints share; false once answered.
bool admitAndValidate(const PublicAPIContext& ctx, http::Response& res) {
  const GateResult gate = CheckPublicAPIAuth(ctx.DB, ctx.Request);
  if (!gate.admitted) {
    RespondError(ctx, res, gate.status, gate.message, "AUTH_ERROR");
    return false;
  }
  if (ctx.AccountID.empty()) {
    RespondError(ctx, res, 400, "account_id parameter is required (email address)",
                 "VALIDATION_ERROR");
    return false;
  }
  if (ctx.ExtensionID.empty()) {
    RespondError(ctx, res, 400, "extension_id parameter is required", "VALIDATION_ERROR");
    return false;
  }
  if (ctx.ExtensionVersion.empty()) {
    RespondError(ctx, res, 400, "extension_version parameter is required", "VALIDATION_ERROR");
    return false;
  }
  return true;
}

void handlePublicSearch(const PublicAPIContext& ctx, http::Response& res) {
  const auto account = GetAccountByEmail(ctx.DB, ctx.AccountID);
  if (!account) return RespondError(ctx, res, 404, "Account not found", "NOT_FOUND");
  const auto hits = api::SharedIMAP().SearchEmails(account->IMAPHost, account->IMAPPort,
                                                   account->Email, account->AppPassword, ctx.Query);
  if (!hits) return RespondError(ctx, res, 500, hits.error().Text(), "INTERNAL_ERROR");
  const auto total = static_cast<std::int64_t>(hits->size());
  const DataWriter data = [&](json::Writer& w) {
    w.BeginObject().Key("emails");
    WriteJSON(w, *hits);
    w.Member("query", ctx.Query).Member("total", total).EndObject();
  };
  PublicMeta meta;
  meta.Query = ctx.Query;
  meta.Total = total;
  RespondSuccess(ctx, res, 200, "Emails fetched successfully", data, meta);
}

void handlePublicListEmails(const PublicAPIContext& ctx, http::Response& res) {
  const auto account = GetAccountByEmail(ctx.DB, ctx.AccountID);
  if (!account) return RespondError(ctx, res, 404, "Account not found", "NOT_FOUND");
  const std::int64_t page = api::MailboxPage(ctx.Request.Query("page"));
  const auto list =
      api::SharedIMAP().FetchEmails(account->IMAPHost, account->IMAPPort, account->Email,
                                    account->AppPassword, page, kListPageSize);
  if (!list) return RespondError(ctx, res, 500, list.error().Text(), "INTERNAL_ERROR");
  const DataWriter data = [&](json::Writer& w) { WriteJSON(w, *list); };
  PublicMeta meta;
  meta.Page = page;
  meta.Limit = kListPageSize;
  meta.Total = list->Total;
  RespondSuccess(ctx, res, 200, "Emails fetched successfully", data, meta);
}

}  // namespace

void PublicAPIHandler(const http::Request& req, http::Response& res) {
  const PublicAPIContext ctx = makeContext(req, true);
  if (!admitAndValidate(ctx, res)) return;
  if (!ctx.Query.empty()) return handlePublicSearch(ctx, res);
  handlePublicListEmails(ctx, res);
}

void PublicSendMailHandler(const http::Request& req, http::Response& res) {
  const PublicAPIContext ctx = makeContext(req, false);
  if (!admitAndValidate(ctx, res)) return;
  const auto mail = DecodeSendEmailRequest(req.body);
  if (!mail) return RespondError(ctx, res, 400, "Invalid request body", "VALIDATION_ERROR");
  if (mail->To.empty())
    return RespondError(ctx, res, 400, "recipient 'to' is required", "VALIDATION_ERROR");
  if (mail->Subject.empty())
    return RespondError(ctx, res, 400, "subject is required", "VALIDATION_ERROR");
  if (mail->Body.empty())
    return RespondError(ctx, res, 400, "body is required", "VALIDATION_ERROR");

  const auto account = GetAccountByEmail(ctx.DB, ctx.AccountID);
  if (!account) return RespondError(ctx, res, 404, "Account not found", "NOT_FOUND");
  if (account->SMTPHost.empty()) {
    return RespondError(ctx, res, 400, "SMTP not configured for this account", "CONFIG_ERROR");
  }
  const Status st = api::SharedSMTP().SendEmail(account->SMTPHost, account->SMTPPort,
                                                account->Email, account->AppPassword, *mail);
  if (st) return RespondError(ctx, res, 500, st->Text(), "INTERNAL_ERROR");
  const DataWriter data = [&](json::Writer& w) {
    w.BeginObject().Member("subject", mail->Subject).Member("to", mail->To).EndObject();
  };
  RespondSuccess(ctx, res, 200, "Email sent successfully", data);
}

}  // namespace kvt::public_api
