#pragma once
// Reads the INBOX of one account over IMAP4rev1 with implicit TLS. Every call opens its own
// connection, logs in, works and logs out; the call blocks its thread until done, and every
// wait on the server has a deadline, so a silent server costs only this call an error.
#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "mail/deadlines.h"
#include "models/records.h"

namespace kvt::mail {

class IMAPService {
 public:
  IMAPService() = default;
  explicit IMAPService(Deadlines deadlines) : deadlines_(deadlines) {}

  Status TestConnection(const std::string& host, std::int64_t port, const std::string& user,
                        const std::string& password) const;
  Result<EmailListResponse> FetchEmails(const std::string& host, std::int64_t port,
                                        const std::string& user, const std::string& password,
                                        std::int64_t page, std::int64_t page_size) const;
  Result<Email> FetchEmail(const std::string& host, std::int64_t port, const std::string& user,
                           const std::string& password, std::uint32_t number) const;
  Result<std::vector<Email>> SearchEmails(const std::string& host, std::int64_t port,
                                          const std::string& user, const std::string& password,
                                          const std::string& query) const;

 private:
  Deadlines deadlines_;
};

}  // namespace kvt::mail
