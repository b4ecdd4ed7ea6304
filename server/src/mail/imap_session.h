#pragma once
// The four mailbox operations over an open transport, from the greeting to LOGOUT. The service
// connects and hands the connection here; the tests hand in a scripted transport.
#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "mail/imap_client.h"
#include "models/records.h"

namespace kvt::mail::imap {

// Search results beyond this many are not fetched.
inline constexpr std::size_t kMaxSearchResults = 50;

Status RunTestConnection(Transport& t, const std::string& user, const std::string& password);
Result<EmailListResponse> RunFetchEmails(Transport& t, const std::string& user,
                                         const std::string& password, std::int64_t page,
                                         std::int64_t page_size);
Result<Email> RunFetchEmail(Transport& t, const std::string& user, const std::string& password,
                            std::uint32_t number);
Result<std::vector<Email>> RunSearchEmails(Transport& t, const std::string& user,
                                           const std::string& password, const std::string& query);

// The summary of one fetched message (without bodies); To is left empty unless with_to.
Email Summarize(const FetchData& message, bool with_to);

}  // namespace kvt::mail::imap
