#include "public_api/route.h"

#include "core/log.h"
#include "core/time_text.h"
#include "http/respond.h"
#include "public_api/admission.h"
#include "public_api/audit.h"

namespace kvt::public_api {

namespace {

std::string stamp(const PublicAPIContext& ctx) { return FormatRFC3339Seconds(ctx.Services.now()); }

http::Response envelopeResponse(int status, std::string text) {
  http::Response res;
  http::RespondJSONText(res, status, std::move(text));
  return res;
}

// Commits the answer's audit row; false (logged with its cause) when it cannot be written.
Task<bool> audit(const PublicAPIContext& ctx, int status) {
  store::AuditEntry entry = AuditEntryFor(ctx, status);
  const auto failed = co_await ctx.Services.stores.Audit().Append(std::move(entry));
  if (!failed) co_return true;
  LogLine("Failed to write audit log: " + failed->Text());
  co_return false;
}

http::Response auditFailedResponse(const PublicAPIContext& ctx) {
  return envelopeResponse(500, BuildEnvelope(false, 500, kAuditFailedText, nullptr,
                                             "INTERNAL_ERROR", PublicMeta{}, stamp(ctx)));
}

Task<http::Response> respond(const PublicAPIContext& ctx, const PublicResult& result) {
  const int status = result ? result->status : result.error().status;
  const bool recorded = co_await audit(ctx, status);
  if (!recorded) co_return auditFailedResponse(ctx);
  if (!result) {
    const PublicFailure& f = result.error();
    co_return envelopeResponse(
        status, BuildEnvelope(false, status, f.message, nullptr, f.code, PublicMeta{}, stamp(ctx)));
  }
  co_return envelopeResponse(status, BuildEnvelope(true, status, result->message, &result->data, "",
                                                   result->meta, stamp(ctx)));
}

}  // namespace

Task<http::Response> AnswerPublicCall(const usecases::Services& s, const http::Request& req,
                                      PublicHandler handler, bool with_query, TokenScope scope) {
  PublicAPIContext ctx = MakePublicAPIContext(s, req, with_query);
  if (auto refused = co_await RefusePublicCall(ctx, scope)) {
    const PublicResult failure(std::move(*refused));
    http::Response answer = co_await respond(ctx, failure);
    co_return answer;
  }
  const PublicResult result = co_await handler(ctx);
  // Awaited into a local before co_return: g++ 12 miscompiles `co_return co_await` of a
  // coroutine that takes references.
  http::Response answer = co_await respond(ctx, result);
  co_return answer;
}

http::Handler PublicRoute(const usecases::Services& s, PublicHandler handler, bool with_query,
                          TokenScope scope) {
  return [&s, handler, with_query, scope](const http::Request& req) {
    return AnswerPublicCall(s, req, handler, with_query, scope);
  };
}

}  // namespace kvt::public_api
