#pragma once
// The body of POST /server/tokens, read and checked field by field. Pure: whether the accounts
// exist is the store's check.
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/time_text.h"
#include "store/api_tokens.h"

namespace kvt::console_api {

// Longest token name and extension id.
inline constexpr std::size_t kTokenTextLimit = 200;

// The answer's error text, naming the field.
struct TokenInputError {
  std::string text;
};

// The record to store, or the error of the first bad field, in the order name, extension_id,
// scopes, accounts, expires_at. now: what expires_at must lie after.
Result<store::TokenCreate, TokenInputError> ReadTokenCreate(std::string_view body,
                                                            const TimePoint& now);

}  // namespace kvt::console_api
