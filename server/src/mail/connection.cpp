#include "mail/connection.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <string>
#include <utility>

#include "platform/platform.h"

namespace kvt::mail {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

// One client context for the whole process: the trust store (SSL_CERT_FILE / SSL_CERT_DIR or
// the system default) is read once, and SSL objects made from it are independent.
ssl::context& clientContext() {
  static ssl::context* ctx = [] {
    auto* c = new ssl::context(ssl::context::tls_client);
    platform::LoadTrustedRoots(c->native_handle());
    c->set_verify_mode(ssl::verify_peer);
    return c;
  }();
  return *ctx;
}

bool isIPLiteral(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

struct Connection::Impl {
  explicit Impl(Deadlines d) : deadlines(d), resolver(io), stream(io, clientContext()) {}

  Deadlines deadlines;
  asio::io_context io;
  tcp::resolver resolver;
  ssl::stream<tcp::socket> stream;
  std::string host;
  bool open = false;
  bool tls = false;

  tcp::socket& socket() { return stream.next_layer(); }

  // Runs the operation that start() begins until it completes or the deadline passes; on expiry
  // the socket is closed (a timed-out connection is not reusable) and the aborted handlers drain.
  template <class Start>
  bool run(Clock::time_point deadline, Start start) {
    io.restart();
    bool done = false;
    start(done);
    io.run_until(deadline);
    if (!done) {
      resolver.cancel();
      error_code ignored;
      socket().close(ignored);
      open = false;
      io.restart();
      io.run();
      return false;
    }
    return true;
  }

  // The cause's text: "EOF" for a closed peer, OpenSSL's reason (with the certificate check's
  // own reason when that failed), else the system's words.
  std::string describe(const error_code& ec) {
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated) return "EOF";
    if (ec.category() == asio::error::get_ssl_category()) {
      const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()));
      std::string text = reason ? reason : platform::ErrorText(ec);
      long verify = SSL_get_verify_result(stream.native_handle());
      if (verify != X509_V_OK) {
        text += " (";
        text += X509_verify_cert_error_string(verify);
        text += ")";
      }
      return text;
    }
    return platform::ErrorText(ec);
  }

  Status handshake(Clock::time_point deadline) {
    SSL* s = stream.native_handle();
    if (isIPLiteral(host)) {
      if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s), host.c_str()) != 1)
        return Error("invalid IP address for certificate check");
    } else {
      if (SSL_set1_host(s, host.c_str()) != 1)
        return Error("invalid host name for certificate check");
      SSL_set_tlsext_host_name(s, host.c_str());
    }
    error_code ec;
    bool ok = run(deadline, [&](bool& done) {
      stream.async_handshake(ssl::stream_base::client, [&](const error_code& e) {
        ec = e;
        done = true;
      });
    });
    if (!ok) return Error("timeout");
    if (ec) {
      std::string text = describe(ec);
      Close();
      return Error(text);
    }
    tls = true;
    return std::nullopt;
  }

  void Close() {
    if (!open) return;
    error_code ignored;
    socket().shutdown(tcp::socket::shutdown_both, ignored);
    socket().close(ignored);
    open = false;
  }
};

Connection::Connection(Deadlines deadlines) : impl_(std::make_unique<Impl>(deadlines)) {}

Connection::~Connection() { Close(); }

Status Connection::Connect(const std::string& host, std::int64_t port, bool tls) {
  Impl& c = *impl_;
  if (port < 0 || port > 65535) return Error("invalid port " + std::to_string(port));
  c.host = host;
  const auto deadline = Clock::now() + c.deadlines.connect;

  error_code ec;
  tcp::resolver::results_type endpoints;
  bool ok = c.run(deadline, [&](bool& done) {
    c.resolver.async_resolve(host, std::to_string(port),
                             [&](const error_code& e, tcp::resolver::results_type r) {
                               ec = e;
                               endpoints = std::move(r);
                               done = true;
                             });
  });
  if (!ok) return Error("timeout");
  if (ec) return Error(c.describe(ec));

  ok = c.run(deadline, [&](bool& done) {
    asio::async_connect(c.socket(), endpoints, [&](const error_code& e, const tcp::endpoint&) {
      ec = e;
      done = true;
    });
  });
  if (!ok) return Error("timeout");
  if (ec) {
    error_code ignored;
    c.socket().close(ignored);
    return Error(c.describe(ec));
  }
  c.open = true;
  error_code ignored;
  c.socket().set_option(tcp::no_delay(true), ignored);

  if (tls) return c.handshake(deadline);
  return std::nullopt;
}

Status Connection::StartTLS() {
  Impl& c = *impl_;
  if (!c.open) return Error("connection closed");
  if (c.tls) return Error("TLS already active");
  return c.handshake(Clock::now() + c.deadlines.connect);
}

Result<std::size_t> Connection::ReadSome(char* buffer, std::size_t size) {
  Impl& c = *impl_;
  if (!c.open) return Error("connection closed");
  if (size == 0) return std::size_t{0};
  error_code ec;
  std::size_t n = 0;
  auto handler = [&](bool& done) {
    return [&](const error_code& e, std::size_t got) {
      ec = e;
      n = got;
      done = true;
    };
  };
  bool ok = c.run(Clock::now() + c.deadlines.reply, [&](bool& done) {
    if (c.tls)
      c.stream.async_read_some(asio::buffer(buffer, size), handler(done));
    else
      c.socket().async_read_some(asio::buffer(buffer, size), handler(done));
  });
  if (!ok) return Error("timeout");
  if (ec && n == 0) {
    std::string text = c.describe(ec);
    c.Close();
    return Error(text);
  }
  return n;
}

Status Connection::Write(std::string_view bytes) {
  Impl& c = *impl_;
  if (!c.open) return Error("connection closed");
  error_code ec;
  auto handler = [&](bool& done) {
    return [&](const error_code& e, std::size_t) {
      ec = e;
      done = true;
    };
  };
  // A peer that stops reading stalls the write; the reply deadline bounds that wait too.
  bool ok = c.run(Clock::now() + c.deadlines.reply, [&](bool& done) {
    if (c.tls)
      asio::async_write(c.stream, asio::buffer(bytes.data(), bytes.size()), handler(done));
    else
      asio::async_write(c.socket(), asio::buffer(bytes.data(), bytes.size()), handler(done));
  });
  if (!ok) return Error("timeout");
  if (ec) {
    std::string text = c.describe(ec);
    c.Close();
    return Error(text);
  }
  return std::nullopt;
}

void Connection::Close() { impl_->Close(); }

}  // namespace kvt::mail
