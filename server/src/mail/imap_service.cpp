#include "mail/imap_service.h"

#include <utility>

#include "mail/connection.h"
#include "mail/imap_session.h"

namespace kvt::mail {
namespace {

class ConnectionTransport : public imap::Transport {
 public:
  explicit ConnectionTransport(Connection& c) : c_(c) {}
  Status Write(std::string_view bytes) override { return c_.Write(bytes); }
  Result<std::size_t> ReadSome(char* buffer, std::size_t size) override {
    return c_.ReadSome(buffer, size);
  }

 private:
  Connection& c_;
};

// Connects with TLS from the first byte and runs one session; the connection is closed on
// every path.
template <class Run>
auto withSession(const Deadlines& deadlines, const std::string& host, std::int64_t port, Run run)
    -> decltype(run(std::declval<imap::Transport&>())) {
  Connection conn(deadlines);
  if (Status s = conn.Connect(host, port, true)) {
    return Error::Wrap("failed to connect", std::move(*s));
  }
  ConnectionTransport transport(conn);
  auto result = run(transport);
  conn.Close();
  return result;
}

}  // namespace

Status IMAPService::TestConnection(const std::string& host, std::int64_t port,
                                   const std::string& user, const std::string& password) const {
  return withSession(deadlines_, host, port, [&](imap::Transport& t) {
    return imap::RunTestConnection(t, user, password);
  });
}

Result<EmailListResponse> IMAPService::FetchEmails(const std::string& host, std::int64_t port,
                                                   const std::string& user,
                                                   const std::string& password, std::int64_t page,
                                                   std::int64_t page_size) const {
  return withSession(deadlines_, host, port, [&](imap::Transport& t) {
    return imap::RunFetchEmails(t, user, password, page, page_size);
  });
}

Result<Email> IMAPService::FetchEmail(const std::string& host, std::int64_t port,
                                      const std::string& user, const std::string& password,
                                      std::uint32_t number) const {
  return withSession(deadlines_, host, port, [&](imap::Transport& t) {
    return imap::RunFetchEmail(t, user, password, number);
  });
}

Result<std::vector<Email>> IMAPService::SearchEmails(const std::string& host, std::int64_t port,
                                                     const std::string& user,
                                                     const std::string& password,
                                                     const std::string& query) const {
  return withSession(deadlines_, host, port, [&](imap::Transport& t) {
    return imap::RunSearchEmails(t, user, password, query);
  });
}

}  // namespace kvt::mail
