#pragma once
// The table audit_logs: one row per public answer, committed before the answer goes out. Rows
// of requests that wait at the same time share one transaction (group commit); the table keeps
// at most max_rows rows, the oldest going first in the same transaction.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/task.h"
#include "models/records.h"
#include "store/errors.h"
#include "store/worker.h"

namespace kvt::store {

// Longest stored text of the fields that a caller controls.
inline constexpr std::size_t kAuditFieldLimit = 1024;

// text cut to at most limit bytes, never inside a UTF-8 character.
std::string CapAuditField(std::string_view text, std::size_t limit = kAuditFieldLimit);

struct AuditEntry {
  std::string endpoint;
  std::string method;
  std::string ip_address;    // capped
  std::string user_agent;    // capped
  std::string request_body;  // capped
  std::int64_t response_status = 0;
  std::string extension_id;       // capped
  std::string extension_version;  // capped
  std::string token_name;         // "" when no valid token came
  std::optional<std::int64_t> token_id;  // extension tokens only
};

struct AuditPage {
  std::vector<AuditLog> logs;  // newest first
  std::int64_t total = 0;      // all rows; 0 when the count failed
};

class AuditStore final : public GroupRunner {
 public:
  AuditStore(Worker& worker, std::int64_t max_rows);
  ~AuditStore() override;

  // Resumes once the row is committed, or with the failure that kept it out.
  Task<StoreStatus> Append(AuditEntry entry);
  // page_size rows after offset rows, newest first (created_at, then id); no offset (beyond
  // the 64-bit range) gives an empty page with the total. With token_name, only the rows of
  // calls by the token of that name, and their total.
  Task<Outcome<AuditPage>> Page(std::int64_t page_size, std::optional<std::int64_t> offset,
                                std::optional<std::string> token_name = std::nullopt);
  Task<StoreStatus> Clear();

  // Transactions that committed appended rows so far.
  std::uint64_t Commits() const { return commits_.load(std::memory_order_relaxed); }

  void RunGroup(db::Database& db, std::span<const std::unique_ptr<Job>> jobs) override;

 private:
  struct PageCache;
  Outcome<AuditPage> readPage(db::Database& db, std::int64_t page_size, std::int64_t offset);
  static Outcome<AuditPage> readTokenPage(db::Database& db, const std::string& token_name,
                                          std::int64_t page_size, std::int64_t offset);

  Worker& worker_;
  const std::int64_t max_rows_;
  std::atomic<std::uint64_t> commits_{0};
  // Worker thread only: bumped by every write of ours, so the page cache knows it is stale.
  std::uint64_t generation_ = 0;
  std::unique_ptr<PageCache> cache_;
};

}  // namespace kvt::store
