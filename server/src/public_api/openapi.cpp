// GET /api/openapi.json: documentation, so it needs no token and leaves no audit row.
#include "http/respond.h"
#include "public_api/handlers.h"
#include "public_api/openapi.h"

namespace kvt::public_api {

Task<http::Response> OpenAPIDocument(const http::Request&) {
  std::string_view text = OpenAPIDocumentText();
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);  // one is added back
  http::Response res;
  http::RespondJSONText(res, 200, std::string(text));
  co_return res;
}

}  // namespace kvt::public_api
