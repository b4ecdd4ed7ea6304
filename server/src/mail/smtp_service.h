#pragma once
// Sends one message from an account over SMTP (implicit TLS on 465, STARTTLS elsewhere) and
// tests SMTP settings. Each call has its own connection and blocks its thread until done,
// with a deadline on every wait.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "mail/deadlines.h"
#include "models/records.h"

namespace kvt::mail {

class SMTPService {
 public:
  SMTPService() = default;
  explicit SMTPService(Deadlines deadlines) : deadlines_(deadlines) {}

  Status SendEmail(const std::string& host, std::int64_t port, const std::string& user,
                   const std::string& password, const SendEmailRequest& request) const;
  Status TestConnection(const std::string& host, std::int64_t port, const std::string& user,
                        const std::string& password) const;

 private:
  Deadlines deadlines_;
};

// Splits To at commas, trims white space, drops empty pieces.
std::vector<std::string> parseRecipients(std::string_view to);

}  // namespace kvt::mail
