#include "store/audit.h"

#include <string_view>

#include "store/awaiting.h"

namespace kvt::store {

namespace {

using detail::RunOnWorker;

// Rows between two remembered page positions: a deep page skips at most this many rows.
constexpr std::int64_t kAnchorStep = 256;

constexpr std::string_view kLogColumns =
    "id, endpoint, method, ip_address, user_agent, request_body, response_status, extension_id, "
    "extension_version, token_name, created_at";

AuditLog logFromRow(const db::Row& row) {
  AuditLog l;
  l.ID = row.Int(0);
  l.Endpoint = row.Text(1);
  l.Method = row.Text(2);
  l.IPAddress = row.Text(3);
  l.UserAgent = row.Text(4);
  l.RequestBody = row.Text(5);
  l.ResponseStatus = row.Int(6);
  l.ExtensionID = row.Text(7);
  l.ExtensionVersion = row.Text(8);
  l.TokenName = row.Text(9);
  l.CreatedAt = row.Time(10);
  return l;
}

// An appended row waiting for its group's commit.
class AppendJob : public Job {
 public:
  AppendJob(GroupRunner& group, AuditEntry entry) : entry_(std::move(entry)), group_(group) {}
  void Run(db::Database&) override {}  // appends only ever run as a group
  GroupRunner* Group() override { return &group_; }
  const AuditEntry& Entry() const { return entry_; }
  virtual void Complete(StoreStatus outcome) = 0;

 private:
  AuditEntry entry_;
  GroupRunner& group_;
};

template <class Handler>
class AppendJobFor final : public AppendJob {
 public:
  AppendJobFor(GroupRunner& group, AuditEntry entry, Handler handler)
      : AppendJob(group, std::move(entry)),
        executor_(detail::TrackedExecutor(handler)),
        handler_(std::move(handler)) {}
  void Complete(StoreStatus outcome) override {
    detail::Resume(executor_, std::move(handler_), std::move(outcome));
  }

 private:
  decltype(detail::TrackedExecutor(std::declval<const Handler&>())) executor_;
  Handler handler_;
};

}  // namespace

std::string CapAuditField(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t cut = limit;
  // Back over continuation bytes (10xxxxxx) to the start of the character that would be split.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80 && limit - cut < 3)
    --cut;
  if ((static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
    cut = limit;  // not UTF-8: cut anywhere
  return std::string(text.substr(0, cut));
}

// Remembered positions of the newest-first order, valid while the table is unchanged: the row
// count and the key of every kAnchorStep-th row, so that a deep page starts at the nearest one
// instead of stepping over every row before it.
struct AuditStore::PageCache {
  struct Key {
    std::string created_at;
    std::int64_t id = 0;
  };
  std::uint64_t generation = 0;
  std::int64_t data_version = -1;
  std::optional<std::int64_t> total;
  std::vector<Key> anchors;  // anchors[k]: the row at offset k * kAnchorStep
  bool complete = false;     // anchors reach the last row
  bool usable = true;        // false once a key was not text (foreign rows): plain offsets then
};

AuditStore::AuditStore(Worker& worker, std::int64_t max_rows)
    : worker_(worker), max_rows_(max_rows), cache_(std::make_unique<PageCache>()) {}

AuditStore::~AuditStore() = default;

Task<StoreStatus> AuditStore::Append(AuditEntry entry) {
  entry.ip_address = CapAuditField(entry.ip_address);
  entry.user_agent = CapAuditField(entry.user_agent);
  entry.request_body = CapAuditField(entry.request_body);
  entry.extension_id = CapAuditField(entry.extension_id);
  entry.extension_version = CapAuditField(entry.extension_version);
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(StoreStatus)>(
      [this](auto handler, AuditEntry e) {
        worker_.Post(std::make_unique<AppendJobFor<decltype(handler)>>(*this, std::move(e),
                                                                       std::move(handler)));
      },
      boost::asio::use_awaitable, std::move(entry));
}

void AuditStore::RunGroup(db::Database& db, std::span<const std::unique_ptr<Job>> jobs) {
  const Status st = db.Transaction([&]() -> Status {
    std::int64_t last_id = 0;
    for (const auto& job : jobs) {
      const AuditEntry& e = static_cast<AppendJob&>(*job).Entry();
      const auto inserted = db.Exec(
          "INSERT INTO audit_logs (endpoint, method, ip_address, user_agent, request_body, "
          "response_status, extension_id, extension_version, token_name, token_id) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
          {e.endpoint, e.method, e.ip_address, e.user_agent, e.request_body, e.response_status,
           e.extension_id, e.extension_version, e.token_name,
           e.token_id ? db::Param(*e.token_id) : db::Param(nullptr)});
      if (!inserted) return inserted.error();
      last_id = inserted->last_insert_id;
    }
    // Ids only grow, so the oldest rows are those below a bound: a range on the key.
    if (max_rows_ > 0 && last_id > max_rows_) {
      const auto trimmed = db.Exec("DELETE FROM audit_logs WHERE id <= ?", {last_id - max_rows_});
      if (!trimmed) return trimmed.error();
    }
    return std::nullopt;
  });
  if (!st) {
    commits_.fetch_add(1, std::memory_order_relaxed);
    ++generation_;
  }
  for (const auto& job : jobs) {
    static_cast<AppendJob&>(*job).Complete(st ? StoreStatus(DatabaseFailure(*st)) : std::nullopt);
  }
}

Task<Outcome<AuditPage>> AuditStore::Page(std::int64_t page_size,
                                          std::optional<std::int64_t> offset,
                                          std::optional<std::string> token_name) {
  using R = Outcome<AuditPage>;
  return RunOnWorker<R>(worker_, [this, page_size, offset,
                                  token = std::move(token_name)](db::Database& db) -> R {
    if (token) return readTokenPage(db, *token, offset ? page_size : 0, offset.value_or(0));
    if (offset) return readPage(db, page_size, *offset);
    // Past every row: only the count is read.
    auto counted = readPage(db, 0, 0);
    if (counted) counted->logs.clear();
    return counted;
  });
}

Outcome<AuditPage> AuditStore::readPage(db::Database& db, std::int64_t page_size,
                                        std::int64_t offset) {
  PageCache& cache = *cache_;
  // Writes of other programs show in data_version; ours in the generation.
  std::int64_t data_version = -2;
  (void)db.Query("PRAGMA data_version", {}, [&](const db::Row& row) -> Status {
    data_version = row.Int(0);
    return std::nullopt;
  });
  if (data_version != cache.data_version || generation_ != cache.generation || data_version == -2) {
    cache = PageCache{};
    cache.data_version = data_version;
    cache.generation = generation_;
    // Keys that are not text (written by other programs) do not compare as the anchors need.
    std::int64_t foreign = 1;
    (void)db.Query(
        "SELECT EXISTS(SELECT 1 FROM audit_logs WHERE created_at IS NULL) + "
        "EXISTS(SELECT 1 FROM audit_logs WHERE created_at < '')",
        {}, [&](const db::Row& row) -> Status {
          foreign = row.Int(0);
          return std::nullopt;
        });
    cache.usable = foreign == 0;
  }

  AuditPage page;
  if (!cache.total) {
    std::optional<std::int64_t> counted;
    (void)db.Query("SELECT COUNT(*) FROM audit_logs", {}, [&](const db::Row& row) -> Status {
      counted = row.Int(0);
      return std::nullopt;
    });
    cache.total = counted;  // a failed count leaves total 0 and is tried again next time
  }
  page.total = cache.total.value_or(0);
  if (page_size == 0) return page;

  // Walks the keys from the last anchor on, until the anchor of the wanted offset is known.
  const std::int64_t wanted = offset / kAnchorStep;
  if (cache.usable && !cache.complete &&
      static_cast<std::int64_t>(cache.anchors.size()) <= wanted) {
    const bool from_start = cache.anchors.empty();
    std::int64_t position =
        from_start ? 0 : (static_cast<std::int64_t>(cache.anchors.size()) - 1) * kAnchorStep;
    const Error stop("enough anchors");
    auto record = [&](const db::Row& row) -> Status {
      if (!row.IsText(0)) {
        cache.usable = false;
        return stop;
      }
      if (position % kAnchorStep == 0 &&
          position / kAnchorStep == static_cast<std::int64_t>(cache.anchors.size())) {
        cache.anchors.push_back({row.Text(0), row.Int(1)});
        if (static_cast<std::int64_t>(cache.anchors.size()) > wanted) return stop;
      }
      ++position;
      return std::nullopt;
    };
    Status st;
    if (from_start) {
      st = db.Query("SELECT created_at, id FROM audit_logs ORDER BY created_at DESC, id DESC", {},
                    record);
    } else {
      const PageCache::Key last = cache.anchors.back();
      st = db.Query(
          "SELECT created_at, id FROM audit_logs WHERE (created_at, id) <= (?, ?) "
          "ORDER BY created_at DESC, id DESC",
          {last.created_at, last.id}, record);
    }
    if (!st) {
      cache.complete = true;
    } else if (st->Text() != stop.Text()) {
      cache.usable = false;  // the walk failed: this time plain offsets
    }
  }

  std::vector<AuditLog> logs;
  auto collect = [&](const db::Row& row) -> Status {
    logs.push_back(logFromRow(row));
    return std::nullopt;
  };
  Status st;
  if (cache.usable && static_cast<std::int64_t>(cache.anchors.size()) > wanted) {
    const PageCache::Key& from = cache.anchors[static_cast<std::size_t>(wanted)];
    static const std::string sql = "SELECT " + std::string(kLogColumns) +
                                   " FROM audit_logs WHERE (created_at, id) <= (?, ?) "
                                   "ORDER BY created_at DESC, id DESC LIMIT ? OFFSET ?";
    st = db.Query(sql, {from.created_at, from.id, page_size, offset - wanted * kAnchorStep},
                  collect);
  } else if (cache.usable && cache.complete) {
    // Fewer rows than the offset: the page is past the end.
  } else {
    static const std::string sql =
        "SELECT " + std::string(kLogColumns) +
        " FROM audit_logs ORDER BY created_at DESC, id DESC LIMIT ? OFFSET ?";
    st = db.Query(sql, {page_size, offset}, collect);
  }
  if (st) return DatabaseFailure(*st);
  page.logs = std::move(logs);
  return page;
}

// The rows of one token: its index keeps both the count and the page short, so the page cache
// (which holds positions of the whole table) is neither needed nor touched.
Outcome<AuditPage> AuditStore::readTokenPage(db::Database& db, const std::string& token_name,
                                             std::int64_t page_size, std::int64_t offset) {
  AuditPage page;
  (void)db.Query("SELECT COUNT(*) FROM audit_logs WHERE token_name = ?", {token_name},
                 [&](const db::Row& row) -> Status {
                   page.total = row.Int(0);
                   return std::nullopt;
                 });
  if (page_size == 0) return page;
  static const std::string sql = "SELECT " + std::string(kLogColumns) +
                                 " FROM audit_logs WHERE token_name = ? "
                                 "ORDER BY created_at DESC, id DESC LIMIT ? OFFSET ?";
  const Status st = db.Query(sql, {token_name, page_size, offset}, [&](const db::Row& row) -> Status {
    page.logs.push_back(logFromRow(row));
    return std::nullopt;
  });
  if (st) return DatabaseFailure(*st);
  return page;
}

Task<StoreStatus> AuditStore::Clear() {
  return RunOnWorker<StoreStatus>(worker_, [this](db::Database& db) -> StoreStatus {
    const auto done = db.Exec("DELETE FROM audit_logs");
    ++generation_;
    if (!done) return DatabaseFailure(done.error());
    return std::nullopt;
  });
}

}  // namespace kvt::store
