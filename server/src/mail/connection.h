#pragma once
// A TCP connection to a mail server, in the clear or with TLS, whose every wait has a deadline.
// Calls block the calling thread; an expired deadline fails the call with the cause "timeout".
// TLS verifies the peer against the default trust store (SSL_CERT_FILE works), checks the host
// name (or the IP address for an IP literal) and sends SNI for names.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "mail/deadlines.h"

namespace kvt::mail {

class Connection {
 public:
  explicit Connection(Deadlines deadlines);
  ~Connection();  // closes
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // TCP connect to host:port, then the TLS handshake when tls is true, all within the connect
  // deadline. The error text is the cause alone (the system's or OpenSSL's words, or "timeout").
  Status Connect(const std::string& host, std::int64_t port, bool tls);
  // TLS handshake over the open plain connection (SMTP STARTTLS), within the connect deadline.
  Status StartTLS();
  // Waits at most the reply deadline for at least one byte; the peer closing gives "EOF".
  Result<std::size_t> ReadSome(char* buffer, std::size_t size);
  Status Write(std::string_view bytes);
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kvt::mail
