#pragma once
// Sends one message from an account over SMTP (implicit TLS on 465, STARTTLS elsewhere) and
// tests SMTP settings. Each call has its own connection and is a coroutine on the caller's
// executor, with a deadline on every wait.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/task.h"
#include "mail/deadlines.h"
#include "models/records.h"

namespace kvt::mail {

class SMTPService {
 public:
  SMTPService() = default;
  explicit SMTPService(Deadlines deadlines) : deadlines_(deadlines) {}

  Task<Status> SendEmail(std::string host, std::int64_t port, std::string user,
                         std::string password, SendEmailRequest request) const;
  // As SendEmail; on success the message as it went out (CRLF line ends), for the sent copy.
  Task<Result<std::string>> SendEmailKeepingMessage(std::string host, std::int64_t port,
                                                    std::string user, std::string password,
                                                    SendEmailRequest request) const;
  Task<Status> TestConnection(std::string host, std::int64_t port, std::string user,
                              std::string password) const;

 private:
  Deadlines deadlines_;
};

// Splits To at commas, trims white space, drops empty pieces.
std::vector<std::string> parseRecipients(std::string_view to);

// The RCPT TO addresses of a send: To, then Cc, then Bcc, each address once (compared without
// regard to ASCII case), in the order first given.
std::vector<std::string> envelopeRecipients(const SendEmailRequest& request);

}  // namespace kvt::mail
