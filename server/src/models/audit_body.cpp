#include "models/audit_body.h"

#include "json/writer.h"

namespace kvt {

std::string BuildAuditRequestBody(std::string_view query, std::string_view account_id,
                                  std::string_view extension_id,
                                  std::string_view extension_version) {
  json::Writer w;
  w.BeginObject();
  w.Member("account_id", account_id);
  w.Member("extension_id", extension_id);
  w.Member("extension_version", extension_version);
  w.Member("query", query);
  w.EndObject();
  return w.Take();
}

}  // namespace kvt
