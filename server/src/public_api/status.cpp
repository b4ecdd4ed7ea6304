// GET /api/status: open to every caller, no audit row, one database ping.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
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
#include "db/database.h"
#include "http/respond.h"
#include "models/status.h"
#include "public_api/handlers.h"

namespace kvt::public_api {

namespace {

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
    "clang++ " KVT_STR(__clang_major__) "." KVT_STR(__clang_minor__) "." KVT_STR(__clang_patchlevel__);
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

}  // namespace

void ServerStatus(const http::Request&, http::Response& res) {
  const auto& process = figures();
  const bool dbUp = !db::Shared().Ping().has_value();
  const auto& pv = Process();

  StatusResponse out;
  out.Success = true;
  StatusData& d = out.Data;
  d.Status = "healthy";
  d.Timestamp = FormatRFC3339Seconds(NowUTC());
  d.Uptime = FormatDuration(std::chrono::steady_clock::now() - pv.started);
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
  http::RespondJSON(res, 200, out);
}

}  // namespace kvt::public_api
