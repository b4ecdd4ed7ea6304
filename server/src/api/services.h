#pragma once
// The mail services that the console and public handlers share: stateless values, one each.
//
// Test-only knobs, read once at first use: KVT_MAIL_CONNECT_TIMEOUT_MS,
// KVT_MAIL_REPLY_TIMEOUT_MS and KVT_MAIL_TOTAL_TIMEOUT_MS (positive whole milliseconds) shorten
// the deadlines of every mail call so that tests with a silent peer finish quickly. Unset or unreadable values keep
// the built-in deadlines.
#include <optional>
#include <string_view>

#include "mail/deadlines.h"
#include "mail/imap/imap_service.h"
#include "mail/imap/mailbox_service.h"
#include "mail/smtp/smtp_service.h"

namespace kvt::api {

const mail::IMAPService& SharedIMAP();
const mail::SMTPService& SharedSMTP();
const mail::MailboxService& SharedMailbox();

// The deadlines that the shared services use, given the knobs' texts (nullopt: unset).
mail::Deadlines DeadlinesFromKnobs(std::optional<std::string_view> connect_ms,
                                   std::optional<std::string_view> reply_ms,
                                   std::optional<std::string_view> total_ms = std::nullopt);

}  // namespace kvt::api
