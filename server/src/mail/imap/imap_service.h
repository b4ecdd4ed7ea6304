#pragma once
// Reads the INBOX of one account over IMAP4rev1 with implicit TLS. Every call opens its own
// connection, logs in, works and logs out. Calls are coroutines on the caller's executor; every
// wait on the server has a deadline, so a silent server costs only this call an error.
#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/task.h"
#include "mail/deadlines.h"
#include "models/records.h"

namespace kvt::mail {

class IMAPService {
 public:
  IMAPService() = default;
  explicit IMAPService(Deadlines deadlines) : deadlines_(deadlines) {}

  Task<Status> TestConnection(std::string host, std::int64_t port, std::string user,
                              std::string password) const;
  Task<Result<EmailListResponse>> FetchEmails(std::string host, std::int64_t port,
                                              std::string user, std::string password,
                                              std::int64_t page, std::int64_t page_size) const;
  Task<Result<Email>> FetchEmail(std::string host, std::int64_t port, std::string user,
                                 std::string password, std::uint32_t number) const;
  Task<Result<std::vector<Email>>> SearchEmails(std::string host, std::int64_t port,
                                                std::string user, std::string password,
                                                std::string query) const;

 private:
  Deadlines deadlines_;
};

}  // namespace kvt::mail
