// Console API: paging through and clearing the public API's audit trail.
#include "console_api/handlers.h"
#include "console_api/params.h"
#include "console_api/responses.h"
#include "store/stores.h"

namespace kvt::console_api {

Task<Response> ListAuditLogs(const Services& s, const Request& req) {
  const AuditPaging paging = ReadAuditPaging(req.Query("page"), req.Query("page_size"));
  const auto page =
      co_await s.stores.Audit().Page(paging.page_size, paging.offset, req.Query("token"));
  if (!page) co_return FailureResponse(page.error());
  const std::int64_t total = page->total;
  const std::int64_t total_pages =
      total / paging.page_size + (total % paging.page_size != 0 ? 1 : 0);
  co_return JSONResponse(200, [&](json::Writer& w) {
    w.BeginObject().Key("logs");
    WriteJSON(w, page->logs);
    w.Member("page", paging.page)
        .Member("page_size", paging.page_size)
        .Member("total", total)
        .Member("total_pages", total_pages)
        .EndObject();
  });
}

Task<Response> ClearAuditLogs(const Services& s, const Request&) {
  if (const auto failed = co_await s.stores.Audit().Clear()) co_return FailureResponse(*failed);
  co_return JSONResponse(200, [](json::Writer& w) {
    w.BeginObject().Member("message", "Audit logs cleared").EndObject();
  });
}

}  // namespace kvt::console_api
