// GET /api/status: open to every caller, no audit row, one database ping.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#if defined(__linux__)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "core/duration_text.h"
#include "core/process.h"
#include "core/time_text.h"
#include "db/database.h"
#include "http/respond.h"
#include "models/status.h"
#include "platform/platform.h"
#include "public_api/handlers.h"

namespace kvt::public_api {

namespace {

#define KVT_STR2(x) #x
#define KVT_STR(x) KVT_STR2(x)

const char* const kGOOS = platform::OSName();
const char* const kGOARCH = platform::ArchName();

constexpr const char* kToolchain =
#if defined(__clang__)
    "clang++ " KVT_STR(__clang_major__) "." KVT_STR(__clang_minor__) "." KVT_STR(
        __clang_patchlevel__);
#elif defined(__GNUC__)
    "g++ " __VERSION__;
#elif defined(_MSC_VER)
    "msvc " KVT_STR(_MSC_FULL_VER);
#else
    "unknown";
#endif

// Counted once at start.
const std::int64_t kCPUs = platform::UsableCPUs();

struct ProcessFigures {
  std::atomic<std::int64_t> threads{1};
  std::atomic<std::uint64_t> heapInUse{0};
  std::atomic<std::uint64_t> heapFromSystem{0};
  std::atomic<std::int64_t> takenAt{0};  // steady clock, nanoseconds; 0: never
  std::mutex refreshing;
};

// The figures are read at most every 100 ms: the endpoint is polled hard, and walking the
// allocator's arenas costs more than the rest of the answer.
const ProcessFigures& figures() {
  static ProcessFigures f;
  constexpr std::int64_t kMaxAge = 100'000'000;
  const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  auto stale = [&] {
    std::int64_t taken = f.takenAt.load(std::memory_order_acquire);
    return taken == 0 || now - taken > kMaxAge;
  };
  if (stale()) {
    // The first reader waits for the first figures; later ones keep the last figures while
    // another thread refreshes them.
    std::unique_lock lock(f.refreshing, std::defer_lock);
    if (f.takenAt.load(std::memory_order_acquire) == 0) {
      lock.lock();
    } else {
      (void)lock.try_lock();
    }
    if (lock.owns_lock() && stale()) {
      const platform::ProcessFigures read = platform::ReadProcessFigures();
      f.heapInUse.store(read.heap_in_use, std::memory_order_relaxed);
      f.heapFromSystem.store(read.heap_from_system, std::memory_order_relaxed);
      f.threads.store(read.threads, std::memory_order_relaxed);
      f.takenAt.store(now, std::memory_order_release);
    }
  }
  return f;
}

// Whether the shared database answers. A full ping (the file's identity, then SQLite reading the
// file header under a shared lock: about ten system calls) runs at most every 100 ms while the
// database answers. In between, one stat of the path confirms that the file is still the one that
// answered (same identity, size and times), and one lock query confirms that no other process
// holds a lock that would keep SQLite from reading it. Any change, any such lock and any failure
// ping in full at once, and only a success is remembered, so a database known to fail is never
// reported as connected.
class DatabaseProbe {
 public:
  bool Answers(const std::string& path) {
    const std::int64_t started = std::chrono::steady_clock::now().time_since_epoch().count();
    FileState file;
    const bool haveFile = readFileState(path, file);
    {
      std::lock_guard lock(mu_);
      if (ok_ && haveFile && file == file_ && started - checkedAt_ < kFresh && !lockedElsewhere())
        return true;
    }
    const bool ok = !db::Shared().Ping().has_value();
    std::lock_guard lock(mu_);
    // A ping that started earlier than the last recorded one must not overwrite its outcome.
    if (started >= checkedAt_) {
      ok_ = ok && haveFile && watch(path, file);
      checkedAt_ = started;
      file_ = file;
    }
    return ok;
  }

 private:
  static constexpr std::int64_t kFresh = 100'000'000;  // steady clock, nanoseconds

  struct FileState {
    std::uint64_t dev = 0, ino = 0;
    std::int64_t size = 0, mtime = 0, mtimeNanos = 0, ctime = 0, ctimeNanos = 0;
    friend bool operator==(const FileState&, const FileState&) = default;
  };

  static bool readFileState(const std::string& path, FileState& out) {
#if defined(__linux__)
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    out = {static_cast<std::uint64_t>(st.st_dev),
           static_cast<std::uint64_t>(st.st_ino),
           st.st_size,
           st.st_mtim.tv_sec,
           st.st_mtim.tv_nsec,
           st.st_ctim.tv_sec,
           st.st_ctim.tv_nsec};
    return true;
#else
    (void)path;
    (void)out;
    return false;  // no cheap check: every answer pings in full
#endif
  }

  // Keeps a descriptor of the file that answered, for the lock query. Descriptors are never
  // closed: closing any descriptor of a file drops every POSIX lock this process holds on it,
  // SQLite's included. A replaced file leaves its old descriptor open.
  bool watch(const std::string& path, const FileState& file) {
#if defined(__linux__)
    if (fd_ >= 0 && watched_.dev == file.dev && watched_.ino == file.ino) return true;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || static_cast<std::uint64_t>(st.st_dev) != file.dev ||
        static_cast<std::uint64_t>(st.st_ino) != file.ino) {
      fd_ = -1;  // replaced in between: the next answer pings in full
      return false;
    }
    fd_ = fd;
    watched_ = file;
    return true;
#else
    (void)path;
    (void)file;
    return false;
#endif
  }

  // Whether another process holds a lock that SQLite's shared lock would wait for: a write lock
  // on the pending byte or on the shared range (rollback-journal locking). Errors count as locked.
  bool lockedElsewhere() const {
#if defined(__linux__)
    if (fd_ < 0) return true;
    struct flock fl {};
    fl.l_type = F_RDLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0x40000000;  // SQLite's pending byte; the reserved byte and shared range follow
    fl.l_len = 512;
    if (::fcntl(fd_, F_GETLK, &fl) != 0) return true;
    return fl.l_type != F_UNLCK;
#else
    return true;
#endif
  }

  std::mutex mu_;
  bool ok_ = false;
  std::int64_t checkedAt_ = INT64_MIN;
  FileState file_;
  int fd_ = -1;
  FileState watched_;
};

// The answer's text changes with the timestamp's second, the database status and the process
// figures; the uptime changes with every answer. Each thread keeps the text rendered for the
// current values, split around the uptime's value, and only writes the uptime in between. Duration
// text needs no JSON escaping (digits, ".", letters and the micro sign).
struct RenderedStatus {
  std::int64_t second = INT64_MIN;
  bool dbUp = false;
  std::int64_t figuresAt = -1;
  std::string head;  // up to and including the uptime's opening quote
  std::string tail;  // from the uptime's closing quote to the end
};

void render(RenderedStatus& out, const TimePoint& now, bool dbUp, const ProcessFigures& process) {
  const auto& pv = Process();
  StatusResponse rec;
  rec.Success = true;
  StatusData& d = rec.Data;
  d.Status = "healthy";
  d.Timestamp = FormatRFC3339Seconds(now);
  d.App = {pv.config.App.Name, pv.config.App.Version, pv.config.App.Environment};
  d.Server = {pv.config.Server.Host, pv.config.Server.Port};
  d.Database = {pv.config.Database.Path, dbUp ? "connected" : "error"};
  d.Runtime.GOOS = kGOOS;
  d.Runtime.GOARCH = kGOARCH;
  d.Runtime.GoVersion = kToolchain;
  d.Runtime.CPUs = kCPUs;
  d.Runtime.Goroutines = process.threads.load(std::memory_order_relaxed);
  d.Runtime.MemoryAlloc = process.heapInUse.load(std::memory_order_relaxed);
  d.Runtime.MemorySys = process.heapFromSystem.load(std::memory_order_relaxed);
  json::Writer w;
  WriteJSON(w, rec);
  std::string text = w.Take();
  // The first "uptime" key is the record's own: the members before it are fixed texts.
  constexpr std::string_view key = "\"uptime\":\"";
  const auto at = text.find(key);
  const auto valueAt = at + key.size();
  out.head.assign(text, 0, valueAt);
  out.tail.assign(text, valueAt);
}

}  // namespace

void ServerStatus(const http::Request&, http::Response& res) {
  static DatabaseProbe probe;
  thread_local RenderedStatus rendered;
  const auto& process = figures();
  const auto& pv = Process();
  const bool dbUp = probe.Answers(pv.config.Database.Path);
  const TimePoint now = NowUTC();
  const auto uptime = std::chrono::steady_clock::now() - pv.started;
  const std::int64_t figuresAt = process.takenAt.load(std::memory_order_acquire);
  if (rendered.second != now.unix_seconds || rendered.dbUp != dbUp ||
      rendered.figuresAt != figuresAt) {
    render(rendered, now, dbUp, process);
    rendered.second = now.unix_seconds;
    rendered.dbUp = dbUp;
    rendered.figuresAt = figuresAt;
  }
  std::string body;
  const std::string up = FormatDuration(uptime);
  body.reserve(rendered.head.size() + up.size() + rendered.tail.size() + 1);
  body += rendered.head;
  body += up;
  body += rendered.tail;
  http::RespondJSONText(res, 200, std::move(body));
}

}  // namespace kvt::public_api
