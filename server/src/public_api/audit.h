#pragma once
// The public API's audit trail: one row per answer.
#include <cstdint>
#include <string>
#include <string_view>

#include "db/database.h"

namespace kvt::public_api {

struct PublicAPIContext;

// The audit text of the request's four parameters, never the HTTP body.
std::string buildRequestBody(const PublicAPIContext& ctx);

// Writes one row; a failed insert is dropped.
void LogAPIRequest(db::Database& db, std::string_view endpoint, std::string_view method,
                   std::string_view address, std::string_view user_agent,
                   std::string_view request_body, std::int64_t response_status,
                   std::string_view extension_id, std::string_view extension_version);

}  // namespace kvt::public_api
