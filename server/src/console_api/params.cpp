#include "console_api/params.h"

#include <limits>
#include <vector>

namespace kvt::console_api {

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

}  // namespace

std::optional<std::int64_t> ParseAccountID(std::string_view text) {
  return usecases::ParseWholeNumber(text, false);
}

AuditPaging ReadAuditPaging(const std::optional<std::string>& page,
                            const std::optional<std::string>& page_size) {
  AuditPaging p;
  if (const auto v = page ? usecases::ParseWholeNumber(*page, true) : std::nullopt; v && *v >= 1)
    p.page = *v;
  if (const auto v = page_size ? usecases::ParseWholeNumber(*page_size, true) : std::nullopt;
      v && *v >= 1 && *v <= 100) {
    p.page_size = *v;
  }
  // page - 1 cannot overflow (page >= 1); the product can.
  if (p.page - 1 <= kMax / p.page_size) p.offset = p.page_size * (p.page - 1);
  return p;
}

}  // namespace kvt::console_api
