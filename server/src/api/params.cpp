#include "api/params.h"

#include <openssl/rand.h>

#include <limits>
#include <vector>

namespace kvt::api {

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Magnitude of a digit string, nullopt past the uint64 range.
std::optional<std::uint64_t> magnitude(std::string_view digits) {
  std::uint64_t v = 0;
  for (char c : digits) {
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

std::optional<std::int64_t> ParseWholeNumber(std::string_view text, bool clamp) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (!allDigits(text)) return std::nullopt;
  const auto m = magnitude(text);
  const std::uint64_t limit =
      negative ? static_cast<std::uint64_t>(kMax) + 1 : static_cast<std::uint64_t>(kMax);
  if (!m || *m > limit) {
    if (!clamp) return std::nullopt;
    return negative ? kMin : kMax;
  }
  if (negative) return *m == limit ? kMin : -static_cast<std::int64_t>(*m);
  return static_cast<std::int64_t>(*m);
}

std::optional<std::int64_t> ParseAccountID(std::string_view text) {
  return ParseWholeNumber(text, false);
}

std::optional<std::uint32_t> ParseEmailID(std::string_view text) {
  if (!allDigits(text)) return std::nullopt;
  const auto m = magnitude(text);
  if (!m || *m > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*m);
}

std::int64_t MailboxPage(const std::optional<std::string>& page) {
  const auto v = page ? ParseWholeNumber(*page, false) : std::nullopt;
  return v && *v >= 1 ? *v : 1;
}

std::int64_t MailboxPageSize(const std::optional<std::string>& page_size) {
  const auto v = page_size ? ParseWholeNumber(*page_size, false) : std::nullopt;
  return v && *v >= 1 && *v <= 100 ? *v : 20;
}

AuditPaging ReadAuditPaging(const std::optional<std::string>& page,
                            const std::optional<std::string>& page_size) {
  AuditPaging p;
  if (const auto v = page ? ParseWholeNumber(*page, true) : std::nullopt; v && *v >= 1) p.page = *v;
  if (const auto v = page_size ? ParseWholeNumber(*page_size, true) : std::nullopt;
      v && *v >= 1 && *v <= 100) {
    p.page_size = *v;
  }
  // page - 1 cannot overflow (page >= 1); the product can.
  if (p.page - 1 <= kMax / p.page_size) p.offset = p.page_size * (p.page - 1);
  return p;
}

std::string EncodeBase64URL(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t n = at(i) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    const std::uint32_t n = (at(i) << 16) | (at(i + 1) << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

Result<std::string> generateSecureToken(std::size_t length) {
  std::vector<unsigned char> buf(length);
  if (length > 0 && RAND_bytes(buf.data(), static_cast<int>(length)) != 1) {
    return Error("random source failed");
  }
  return EncodeBase64URL(std::string_view(reinterpret_cast<const char*>(buf.data()), buf.size()));
}

}  // namespace kvt::api
