// GET /api/status: open to every caller, no audit row, one database check.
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
#include <sched.h>
#include <unistd.h>
#endif
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "core/duration_text.h"
#include "core/process.h"
#include "core/time_text.h"
#include "http/respond.h"
#include "models/status.h"
#include "public_api/handlers.h"
#include "store/stores.h"

namespace kvt::public_api {

namespace {

// The longest the answer waits to learn whether the database answers.
constexpr std::chrono::milliseconds kProbeLimit{600};

#define KVT_STR2(x) #x
#define KVT_STR(x) KVT_STR2(x)

constexpr const char* kGOOS =
#if defined(_WIN32)
    "windows";
#elif defined(__APPLE__)
    "darwin";
#elif defined(__linux__)
    "linux";
#elif defined(__FreeBSD__)
    "freebsd";
#else
    "unknown";
#endif

constexpr const char* kGOARCH =
#if defined(__x86_64__) || defined(_M_X64)
    "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
    "arm64";
#elif defined(__i386__) || defined(_M_IX86)
    "386";
#elif defined(__arm__)
    "arm";
#elif defined(__riscv) && __riscv_xlen == 64
    "riscv64";
#else
        "unknown";
#endif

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

// Logical processors this process may run on, counted once at start.
std::int64_t countCPUs() {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return CPU_COUNT(&set);
#endif
  auto n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}
const std::int64_t kCPUs = countCPUs();

std::int64_t liveThreads() {
#if defined(__linux__)
  // Field 20 of /proc/self/stat; the fields after the ")" that ends the command name start at 3.
  int fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 1;
  char buf[1024];
  ssize_t n = ::read(fd, buf, sizeof(buf) - 1);
  ::close(fd);
  if (n <= 0) return 1;
  buf[n] = '\0';
  const char* p = std::strrchr(buf, ')');
  if (p == nullptr) return 1;
  int field = 2;
  for (++p; *p != '\0'; ++p) {
    if (*p == ' ' && ++field == 20) return std::max<long long>(1, std::atoll(p + 1));
  }
#endif
  return 1;
}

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
#if defined(__GLIBC__)
      struct mallinfo2 mi = ::mallinfo2();
      // Live allocations include the large ones served by mmap directly.
      f.heapInUse.store(mi.uordblks + mi.hblkhd, std::memory_order_relaxed);
      f.heapFromSystem.store(mi.arena + mi.hblkhd, std::memory_order_relaxed);
#endif
      f.threads.store(liveThreads(), std::memory_order_relaxed);
      f.takenAt.store(now, std::memory_order_release);
    }
  }
  return f;
}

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

Task<http::Response> ServerStatus(const http::Request&) {
  // The check runs on the database's own thread; this coroutine waits for it a bounded time,
  // so a database that another program keeps locked never holds the answer back.
  const bool dbUp = co_await store::Shared().Health().DatabaseAnswers(kProbeLimit);
  thread_local RenderedStatus rendered;
  const auto& process = figures();
  const auto& pv = Process();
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
  http::Response res;
  http::RespondJSONText(res, 200, std::move(body));
  co_return res;
}

}  // namespace kvt::public_api
