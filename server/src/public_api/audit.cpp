#include "public_api/audit.h"

#include "models/audit_body.h"
#include "public_api/envelope.h"

namespace kvt::public_api {

std::string buildRequestBody(const PublicAPIContext& ctx) {
  return BuildAuditRequestBody(ctx.Query, ctx.AccountID, ctx.ExtensionID, ctx.ExtensionVersion);
}

store::AuditEntry AuditEntryFor(const PublicAPIContext& ctx, std::int64_t response_status) {
  const http::Request& req = ctx.Request;
  store::AuditEntry e;
  e.endpoint = req.raw_path;
  e.method = req.method;
  e.ip_address = req.remote;
  e.user_agent = std::string(req.Header("User-Agent"));
  e.request_body = buildRequestBody(ctx);
  e.response_status = response_status;
  e.extension_id = ctx.ExtensionID;
  e.extension_version = ctx.ExtensionVersion;
  e.token_name = ctx.TokenName;
  if (ctx.Token) e.token_id = ctx.Token->id;
  return e;
}

}  // namespace kvt::public_api
