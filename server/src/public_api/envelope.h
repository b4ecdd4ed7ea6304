#pragma once
// The per-request context of a public call and the envelope every public answer is written
// in. Each answer first leaves one audit row, then goes out.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "db/database.h"
#include "http/message.h"
#include "json/writer.h"

namespace kvt::public_api {

struct PublicAPIContext {
  db::Database& DB;
  const http::Request& Request;
  std::string Query;
  std::string AccountID;
  std::string ExtensionID;
  std::string ExtensionVersion;
};

struct PublicMeta {
  std::int64_t Page = 0;   // written only when not 0
  std::int64_t Limit = 0;  // written only when not 0
  std::int64_t Total = 0;  // written only when not 0
  std::string Query;       // written only when not empty
};

// Writes the envelope's data value.
using DataWriter = std::function<void(json::Writer&)>;

// The envelope as JSON text; timestamp is the meta's RFC 3339 UTC text to the second.
std::string BuildEnvelope(bool success, int code, std::string_view message, const DataWriter* data,
                          std::string_view error, const PublicMeta& meta,
                          std::string_view timestamp);

void RespondSuccess(const PublicAPIContext& ctx, http::Response& res, int status,
                    std::string_view message, const DataWriter& data,
                    std::optional<PublicMeta> meta = std::nullopt);
void RespondError(const PublicAPIContext& ctx, http::Response& res, int status,
                  std::string_view message, std::string_view error_code);

}  // namespace kvt::public_api
