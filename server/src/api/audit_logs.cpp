// Console API: paging through and clearing the public API's audit trail.
#include <vector>

#include "api/handlers.h"
#include "api/params.h"
#include "api/query_one.h"
#include "http/respond.h"

namespace kvt::api {

using http::RespondError;
using http::RespondJSON;

void ListAuditLogs(const Request& req, Response& res) {
  const AuditPaging paging = ReadAuditPaging(req.Query("page"), req.Query("page_size"));

  std::int64_t total = 0;  // a failed count leaves 0
  QueryOne("SELECT COUNT(*) FROM audit_logs", {}, [&](const db::Row& row) { total = row.Int(0); });

  std::vector<AuditLog> logs;
  // An offset beyond the 64-bit range is past every row: the page is empty.
  if (paging.offset) {
    const Status st = db::Shared().Query(
        "SELECT id, endpoint, method, ip_address, user_agent, request_body, response_status, "
        "extension_id, extension_version, created_at "
        "FROM audit_logs ORDER BY created_at DESC, id DESC LIMIT ? OFFSET ?",
        {paging.page_size, *paging.offset}, [&](const db::Row& row) -> Status {
          AuditLog l;
          l.ID = row.Int(0);
          l.Endpoint = row.Text(1);
          l.Method = row.Text(2);
          l.IPAddress = row.Text(3);
          l.UserAgent = row.Text(4);
          l.RequestBody = row.Text(5);
          l.ResponseStatus = row.Int(6);
          l.ExtensionID = row.Text(7);
          l.ExtensionVersion = row.Text(8);
          l.CreatedAt = row.Time(9);
          logs.push_back(std::move(l));
          return std::nullopt;
        });
    if (st) return RespondError(res, 500, st->Text());
  }

  const std::int64_t total_pages =
      total / paging.page_size + (total % paging.page_size != 0 ? 1 : 0);
  RespondJSON(res, 200, [&](json::Writer& w) {
    w.BeginObject().Key("logs");
    WriteJSON(w, logs);
    w.Member("page", paging.page)
        .Member("page_size", paging.page_size)
        .Member("total", total)
        .Member("total_pages", total_pages)
        .EndObject();
  });
}

void ClearAuditLogs(const Request&, Response& res) {
  const auto done = db::Shared().Exec("DELETE FROM audit_logs");
  if (!done) return RespondError(res, 500, done.error().Text());
  RespondJSON(res, 200, [](json::Writer& w) {
    w.BeginObject().Member("message", "Audit logs cleared").EndObject();
  });
}

}  // namespace kvt::api
