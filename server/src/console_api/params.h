#pragma once
// Reading the console handlers' path and query parameters, and making access tokens.
// Pure functions; the numbers that the public API reads too are in usecases/paging.h.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "usecases/paging.h"

namespace kvt::console_api {

using usecases::IsPartNumber;
using usecases::MailboxPage;
using usecases::MailboxPageSize;
using usecases::ParseEmailID;
using usecases::ParseUID;
using usecases::ParseWholeNumber;

// Base-10 signed 64-bit integer with an optional "+" or "-"; nullopt for anything else,
// out-of-range values included.
std::optional<std::int64_t> ParseAccountID(std::string_view text);

// Audit paging: page below 1 (or missing, unreadable) gives 1, a page size outside 1..100
// gives 50; numbers too large for 64 bits clamp before those rules apply.
struct AuditPaging {
  std::int64_t page = 1;
  std::int64_t page_size = 50;
  std::optional<std::int64_t> offset;  // nullopt when page_size * (page - 1) leaves int64
};
AuditPaging ReadAuditPaging(const std::optional<std::string>& page,
                            const std::optional<std::string>& page_size);


}  // namespace kvt::console_api
