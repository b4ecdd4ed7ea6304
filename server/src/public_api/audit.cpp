#include "public_api/audit.h"

#include "models/audit_body.h"
#include "public_api/envelope.h"

namespace kvt::public_api {

std::string buildRequestBody(const PublicAPIContext& ctx) {
  return BuildAuditRequestBody(ctx.Query, ctx.AccountID, ctx.ExtensionID, ctx.ExtensionVersion);
}

void LogAPIRequest(db::Database& db, std::string_view endpoint, std::string_view method,
                   std::string_view address, std::string_view user_agent,
                   std::string_view request_body, std::int64_t response_status,
                   std::string_view extension_id, std::string_view extension_version) {
  (void)db.Exec(
      "INSERT INTO audit_logs (endpoint, method, ip_address, user_agent, request_body, "
      "response_status, extension_id, extension_version) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      {std::string(endpoint), std::string(method), std::string(address), std::string(user_agent),
       std::string(request_body), response_status, std::string(extension_id),
       std::string(extension_version)});
}

}  // namespace kvt::public_api
