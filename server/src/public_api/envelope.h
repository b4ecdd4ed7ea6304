#pragma once
// The per-request context of a public call and the envelope every public answer is written
// in. The route wrapper (route.h) makes each answer only once its audit row is committed; when
// the row cannot be written, the answer is the 500 envelope "Failed to write audit log" instead.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/task.h"
#include "http/message.h"
#include "json/writer.h"
#include "store/api_tokens.h"
#include "usecases/services.h"

namespace kvt::public_api {

struct PublicAPIContext {
  const usecases::Services& Services;
  const http::Request& Request;
  std::string Query;
  std::string AccountID;
  std::string ExtensionID;
  std::string ExtensionVersion;
  // Set by the gate: the calling token's name for the audit row ("" when none was valid), and
  // an extension token's grant (null for the full-access token), which limits the accounts.
  std::string TokenName;
  std::shared_ptr<const store::TokenGrant> Token;
};

struct PublicMeta {
  std::int64_t Page = 0;   // written only when not 0
  std::int64_t Limit = 0;  // written only when not 0
  std::int64_t Total = 0;  // written only when not 0
  std::string Query;       // written only when not empty
};

// Writes the envelope's data value.
using DataWriter = std::function<void(json::Writer&)>;

inline constexpr std::string_view kAuditFailedText = "Failed to write audit log";

// The envelope as JSON text; timestamp is the meta's RFC 3339 UTC text to the second.
std::string BuildEnvelope(bool success, int code, std::string_view message, const DataWriter* data,
                          std::string_view error, const PublicMeta& meta,
                          std::string_view timestamp);

}  // namespace kvt::public_api
