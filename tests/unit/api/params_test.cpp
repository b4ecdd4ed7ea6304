#include "console_api/params.h"

#include <gtest/gtest.h>

#include <limits>
#include <set>

#include "app/limits.h"
#include "usecases/services.h"

namespace kvt::console_api {
namespace {

constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
constexpr auto kMin = std::numeric_limits<std::int64_t>::min();

TEST(ParseAccountID, Table) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> want;
  };
  const Case cases[] = {
      {"1", 1},
      {"+7", 7},
      {"-1", -1},
      {"007", 7},
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"abc", std::nullopt},
      {"1a", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1.0", std::nullopt},
      {"0x10", std::nullopt},
      {"1_000", std::nullopt},
      {"--1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseAccountID(c.text), c.want) << '"' << c.text << '"';
}

TEST(ParseEmailID, Table) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> want;
  };
  const Case cases[] = {
      {"0", 0u},
      {"5", 5u},
      {"4294967295", 4294967295u},
      {"4294967296", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"-1", std::nullopt},
      {"+5", std::nullopt},
      {"", std::nullopt},
      {"5x", std::nullopt},
      {" 5", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseEmailID(c.text), c.want) << '"' << c.text << '"';
}

TEST(MailboxPaging, PageTable) {
  struct Case {
    std::optional<std::string> text;
    std::int64_t want;
  };
  const Case cases[] = {
      {std::nullopt, 1},
      {"", 1},
      {"1", 1},
      {"2", 2},
      {"+2", 2},
      {"0", 1},
      {"-3", 1},
      {"abc", 1},
      {"2.5", 1},
      {" 2", 1},
      {"99999999999999999999", 1},
      {"9223372036854775807", kMax},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MailboxPage(c.text), c.want) << c.text.value_or("<missing>");
}

TEST(MailboxPaging, PageSizeTable) {
  struct Case {
    std::optional<std::string> text;
    std::int64_t want;
  };
  const Case cases[] = {
      {std::nullopt, 20}, {"", 20},    {"1", 1},   {"100", 100}, {"+50", 50},
      {"0", 20},          {"101", 20}, {"-5", 20}, {"abc", 20},  {"99999999999999999999", 20},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MailboxPageSize(c.text), c.want) << c.text.value_or("<missing>");
}

TEST(AuditPaging, Table) {
  struct Case {
    std::optional<std::string> page, page_size;
    std::int64_t want_page, want_size;
    std::optional<std::int64_t> want_offset;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, 1, 50, 0},
      {"2", std::nullopt, 2, 50, 50},
      {"3", "10", 3, 10, 20},
      {"0", "0", 1, 50, 0},
      {"-3", "-1", 1, 50, 0},
      {"abc", "abc", 1, 50, 0},
      {"+2", "+100", 2, 100, 100},
      {"1", "1", 1, 1, 0},
      {"1", "101", 1, 50, 0},
      // Numbers beyond 64 bits clamp: a huge page size is out of range, a huge negative page is 1.
      {"-99999999999999999999", "99999999999999999999", 1, 50, 0},
      // A page whose offset leaves the 64-bit range has none: it is an empty page.
      {"99999999999999999999", "100", kMax, 100, std::nullopt},
      {"9223372036854775807", "1", kMax, 1, kMax - 1},
      {"92233720368547759", "100", 92233720368547759, 100, 9223372036854775800},
      {"92233720368547760", "100", 92233720368547760, 100, std::nullopt},
  };
  for (const auto& c : cases) {
    const AuditPaging p = ReadAuditPaging(c.page, c.page_size);
    const std::string label =
        c.page.value_or("<missing>") + "/" + c.page_size.value_or("<missing>");
    EXPECT_EQ(p.page, c.want_page) << label;
    EXPECT_EQ(p.page_size, c.want_size) << label;
    EXPECT_EQ(p.offset, c.want_offset) << label;
  }
}

// The configuration's knobs shorten the mail deadlines one by one; unset ones keep the defaults.
TEST(ServiceDeadlines, KnobsTable) {
  const mail::Deadlines defaults;
  using std::chrono::milliseconds;
  struct Case {
    MailDeadlineKnobs knobs;
    milliseconds want_connect, want_reply, want_total;
  };
  const Case cases[] = {
      {{}, defaults.connect, defaults.reply, defaults.total},
      {{milliseconds(300), milliseconds(500), milliseconds(900)},
       milliseconds(300),
       milliseconds(500),
       milliseconds(900)},
      {{std::nullopt, milliseconds(250), std::nullopt},
       defaults.connect,
       milliseconds(250),
       defaults.total},
  };
  for (const auto& c : cases) {
    const mail::Deadlines d = usecases::MailDeadlines(c.knobs);
    EXPECT_EQ(d.connect, c.want_connect);
    EXPECT_EQ(d.reply, c.want_reply);
    EXPECT_EQ(d.total, c.want_total);
  }
}

// Likewise the connection deadlines; the limits without a knob keep the server's values.
TEST(ServiceDeadlines, ConnectionKnobsTable) {
  const http::ConnectionLimits defaults;
  using std::chrono::milliseconds;
  struct Case {
    HTTPDeadlineKnobs knobs;
    milliseconds want_header, want_idle, want_body;
  };
  const Case cases[] = {
      {{}, defaults.header, defaults.idle, defaults.body_stall},
      {{milliseconds(100), milliseconds(200), milliseconds(300)},
       milliseconds(100),
       milliseconds(200),
       milliseconds(300)},
      {{std::nullopt, std::nullopt, milliseconds(50)},
       defaults.header,
       defaults.idle,
       milliseconds(50)},
  };
  for (const auto& c : cases) {
    const http::ConnectionLimits l = app::ConnectionLimitsFrom(c.knobs);
    EXPECT_EQ(l.header, c.want_header);
    EXPECT_EQ(l.idle, c.want_idle);
    EXPECT_EQ(l.body_stall, c.want_body);
    EXPECT_EQ(l.body_total, defaults.body_total);
    EXPECT_EQ(l.write, defaults.write);
  }
}

}  // namespace
}  // namespace kvt::console_api
