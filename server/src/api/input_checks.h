#pragma once
// Checks of values that go on into mail protocol lines, where a line break, a NUL or a second
// address would change what the mail server is told.
#include <optional>
#include <string>
#include <string_view>

#include "models/records.h"

namespace kvt::api {

// The first text that refuses the send, in this order: a recipient of `to`, `cc` or `bcc` (after
// splitting at commas and trimming) that is not one bare address (no "<", ">", blank or control character:
// "invalid recipient: " + the address), a NUL in the subject, a NUL in the body.
std::optional<std::string> CheckSendRequest(const SendEmailRequest& mail);

// An account's address goes into MAIL FROM and the login: no CR, LF or NUL.
bool IsStorableEmail(std::string_view email);

inline constexpr std::string_view kInvalidEmailText = "Invalid email address";

}  // namespace kvt::api
