#pragma once
// The audit trail's text of a public API request's parameters.
#include <string>
#include <string_view>

namespace kvt {

// {"account_id":..,"extension_id":..,"extension_version":..,"query":..}: compact, keys in
// ascending order, the JSON writer's escaping, no line feed at the end.
std::string BuildAuditRequestBody(std::string_view query, std::string_view account_id,
                                  std::string_view extension_id,
                                  std::string_view extension_version);

}  // namespace kvt
