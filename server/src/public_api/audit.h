#pragma once
// The public API's audit trail: one row per answer.
#include <cstdint>
#include <string>

#include "store/audit.h"

namespace kvt::public_api {

struct PublicAPIContext;

// The audit text of the request's four parameters, never the HTTP body.
std::string buildRequestBody(const PublicAPIContext& ctx);

// The row that records the answer with this status: the path as the client sent it (the query
// never reaches the trail), the method, the peer, the user agent and the four parameters.
store::AuditEntry AuditEntryFor(const PublicAPIContext& ctx, std::int64_t response_status);

}  // namespace kvt::public_api
