// Linux (and other POSIX systems).
#include <fcntl.h>
#include <iconv.h>
#include <openssl/ssl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "platform/platform.h"

// POSIX leaves this declaration to the program. OpenBrowser passes it on, so that the opener
// inherits the server's environment.
extern char** environ;

namespace kvt::platform {

namespace {

// Call it straight after the failing call, before close or anything else can overwrite errno. The
// generic category lets callers compare the result with std::errc values.
std::error_code lastError() { return {errno, std::generic_category()}; }

}  // namespace

// ---- Process -----------------------------------------------------------------------------------

void PrepareProcess() { std::signal(SIGPIPE, SIG_IGN); }

std::vector<std::string> Arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

std::optional<std::string> GetEnv(const char* name) {
  // getenv points into the environment itself; the copy returned below no longer depends on it.
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::string HostName() {
  // The zeroed buffer and the length of one less keep the name terminated even if the system cuts
  // it: at most 255 bytes.
  char host[256] = {};
  if (gethostname(host, sizeof(host) - 1) != 0) return {};
  return host;
}

void WriteAll(Stream stream, std::string_view text) {
  const int fd = stream == Stream::Out ? STDOUT_FILENO : STDERR_FILENO;
  while (!text.empty()) {
    // write may take only part of the text, so the loop drops what was taken and offers the rest.
    // A call interrupted by a signal is repeated.
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void ExitNow(int status) { _exit(status); }

namespace {
// The signal handler only writes a byte into this pipe; the thread reading it does the work.
int stopPipe[2] = {-1, -1};
// Both signals share this count, so SIGINT followed by SIGTERM is already the second request.
std::atomic<int> stopRequests{0};

// A signal handler may only use calls that are safe at any point of the program, hence just an
// atomic, write and _exit. A second signal ends the process with 128 plus its number: SIGINT,
// number 2, gives 130.
extern "C" void onStopSignal(int sig) {
  if (stopRequests.fetch_add(1) > 0) _exit(128 + sig);
  const char byte = 1;
  [[maybe_unused]] auto n = write(stopPipe[1], &byte, 1);
}
}  // namespace

// The order matters: the pipe must exist before the thread reads it, and the handlers come last
// because they write to it.
void OnStopRequest(std::function<void()> on_stop) {
  if (pipe(stopPipe) != 0) return;  // then the signals keep their default: the process ends
  // Close-on-exec keeps both ends out of programs the server starts, such as the browser opener.
  fcntl(stopPipe[0], F_SETFD, FD_CLOEXEC);
  fcntl(stopPipe[1], F_SETFD, FD_CLOEXEC);
  // The thread sleeps in read until the first signal's byte arrives. on_stop then runs in an
  // ordinary thread, where locks and allocation are allowed, and at most once, since the thread
  // reads a single byte and ends.
  std::thread([on_stop = std::move(on_stop)] {
    char byte = 0;
    while (read(stopPipe[0], &byte, 1) < 0 && errno == EINTR) {
    }
    on_stop();
  }).detach();
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  // Lets the system resume many interrupted calls by itself, so that fewer of them fail with EINTR
  // elsewhere in the program.
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

// ---- Browser -----------------------------------------------------------------------------------

namespace {
#if defined(__APPLE__)
constexpr const char* kOpener = "open";
#else
constexpr const char* kOpener = "xdg-open";
#endif
}  // namespace

std::string BrowserCommandLine(std::string_view url) {
  return std::string(kOpener) + " " + std::string(url);
}

void OpenBrowser(const std::string& url) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The opener's own complaints (no display, no browser) stay off the server's console.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // The server ignores SIGPIPE; the opener gets the default back.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // An ignored signal stays ignored across exec, unlike a handled one. The set of defaults takes
  // effect only with this flag.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  // The URL is one argument of its own, so blanks or shell characters in it are neither split nor
  // interpreted.
  char* argv[] = {const_cast<char*>(kOpener), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = 0;
  // The name is looked up in PATH. A failure comes back as a nonzero result, and then there is no
  // child to wait for.
  if (posix_spawnp(&pid, kOpener, &actions, &attr, argv, environ) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);  // so that the opener leaves no zombie behind
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
}

// ---- Time --------------------------------------------------------------------------------------

WallTime Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return {static_cast<std::int64_t>(ts.tv_sec), static_cast<std::int32_t>(ts.tv_nsec)};
}

std::int64_t NowSecondsCoarse() {
  timespec ts{};
#if defined(CLOCK_REALTIME_COARSE)
  // Reads the time kept at the last kernel tick, so it can lag slightly behind Now and change to a
  // new second a moment later.
  clock_gettime(CLOCK_REALTIME_COARSE, &ts);
#else
  clock_gettime(CLOCK_REALTIME, &ts);
#endif
  return static_cast<std::int64_t>(ts.tv_sec);
}

std::tm UTCCalendar(std::int64_t unix_seconds) {
  const time_t t = static_cast<time_t>(unix_seconds);
  std::tm tm{};
  // The _r form fills the caller's struct, so threads do not share the C library's static buffer.
  gmtime_r(&t, &tm);
  return tm;
}

std::tm LocalCalendar(std::int64_t unix_seconds) {
  const time_t t = static_cast<time_t>(unix_seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

std::int32_t LocalOffsetSeconds(std::int64_t unix_seconds) {
  // tm_gmtoff counts seconds east of UTC: a zone two hours ahead gives 7200.
  return static_cast<std::int32_t>(LocalCalendar(unix_seconds).tm_gmtoff);
}

// ---- Files -------------------------------------------------------------------------------------

std::string_view PathSeparators() { return "/"; }

std::filesystem::path PathFromUTF8(std::string_view utf8) { return std::filesystem::path(utf8); }

std::string PathToUTF8(const std::filesystem::path& path) { return path.string(); }

std::optional<std::string> ExecutableDirectory() {
  std::error_code ec;
  // The link exists on Linux. Where it cannot be read, ec is set and the caller gets nullopt.
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe.parent_path().string();
}

std::optional<std::string> ReadWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[8192];
  // Reads until read returns 0 instead of relying on a size asked for beforehand. A directory can
  // be opened this way, but its first read fails, which leads to nullopt.
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

bool IsDirectory(const std::string& path) {
  // stat follows links, so a link to a directory counts as one.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::error_code MakePrivateDirectory(const std::string& path) {
  // The umask can only take bits away from 0700, never add any. An existing entry gives
  // errc::file_exists.
  if (::mkdir(path.c_str(), 0700) != 0) return lastError();
  return {};
}

std::error_code CreatePrivateFile(const std::string& path) {
  // O_EXCL makes the test for an existing name and the creation one step, so two callers cannot
  // both create the file. The loser gets errc::file_exists.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return lastError();
  ::close(fd);
  return {};
}

std::string NarrowToOwner(const std::string& path, bool directory) {
  struct stat st {};
  // lstat looks at the entry itself, so a link is recognised instead of followed.
  if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return {};
  // The last test stops when group and others have no bits: 0700 & 077 is 0, while 0755 & 077 is
  // 055 and goes on.
  if (st.st_uid != ::geteuid() || (st.st_mode & S_ISVTX) != 0 || (st.st_mode & 077) == 0) return {};
  // Keeps the owner's bits and adds those the owner needs: a file of 0644 becomes 0600, one of
  // 0755 becomes 0700, and a folder of 0550 becomes 0700.
  const unsigned narrowed = (st.st_mode & 0700) | (directory ? 0700 : 0600);
  if (::chmod(path.c_str(), narrowed) != 0) return {};
  auto octal = [](unsigned mode) {
    // Four octal digits and the terminator fit easily, since the mask leaves at most 07777.
    char text[8];
    std::snprintf(text, sizeof text, "%04o", mode & 07777);
    return std::string(text);
  };
  return path + " " + octal(st.st_mode) + " -> " + octal(narrowed);
}

std::error_code GenericError(int system_error) { return {system_error, std::generic_category()}; }

std::error_code IdentifyFile(const std::string& path, FileIdentity& out) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return lastError();
  // Device and inode together name the file. Because stat follows links, a link has the identity
  // of its target.
  out = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  return {};
}

// ---- Sockets -----------------------------------------------------------------------------------

void SetListenerAddressUse(std::uintptr_t socket) {
  const int on = 1;
  setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

// ---- Errors ------------------------------------------------------------------------------------

std::string ErrorText(const std::error_code& ec) { return ec.message(); }

// ---- TLS ---------------------------------------------------------------------------------------

// OpenSSL's default paths already honour SSL_CERT_FILE and SSL_CERT_DIR.
void LoadTrustedRoots(ssl_ctx_st* ctx) { SSL_CTX_set_default_verify_paths(ctx); }

// ---- Charsets ----------------------------------------------------------------------------------

struct CharsetConverter::State {
  iconv_t cd;
};

CharsetConverter::CharsetConverter(const std::string& charset)
    : state_(new State{iconv_open("UTF-8", charset.c_str())}) {}

CharsetConverter::~CharsetConverter() {
  // A failed iconv_open leaves the value -1, which must not be passed to iconv_close.
  if (ok()) iconv_close(state_->cd);
}

bool CharsetConverter::ok() const { return state_->cd != reinterpret_cast<iconv_t>(-1); }

std::optional<std::string> CharsetConverter::convert(std::string_view in) {
  iconv_t cd = state_->cd;
  iconv(cd, nullptr, nullptr, nullptr, nullptr);  // back to the initial shift state
  std::string out;
  // A first guess that the loop doubles when it is too small: 100 input bytes get 166. The added
  // 16 keeps the buffer from being empty for empty input, as doubling zero would never grow it.
  out.resize(in.size() + in.size() / 2 + 16);
  char* inPtr = const_cast<char*>(in.data());
  std::size_t inLeft = in.size();
  std::size_t used = 0;
  bool flushing = false;
  for (;;) {
    // Worked out anew in each round, because resize may have moved the buffer.
    char* outPtr = out.data() + used;
    std::size_t outLeft = out.size() - used;
    std::size_t r = flushing ? iconv(cd, nullptr, nullptr, &outPtr, &outLeft)
                             : iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
    int err = errno;
    // iconv moves the pointers even when it fails for lack of room, so the next round continues
    // where this one stopped, in the input as well as the output.
    used = static_cast<std::size_t>(outPtr - out.data());
    if (r != static_cast<std::size_t>(-1)) {
      // Two successes are needed: one for the input and one for the closing bytes. Running out of
      // room in the second phase repeats only that phase.
      if (flushing) break;
      flushing = true;  // a stateful charset may still owe its closing bytes
      continue;
    }
    if (err != E2BIG) return std::nullopt;  // an invalid or incomplete sequence
    out.resize(out.size() * 2);
  }
  out.resize(used);
  return out;
}

// ---- Process figures ---------------------------------------------------------------------------

const char* OSName() {
#if defined(__APPLE__)
  return "darwin";
#elif defined(__linux__)
  return "linux";
#elif defined(__FreeBSD__)
  return "freebsd";
#else
  return "unknown";
#endif
}

const char* ArchName() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

std::int64_t UsableCPUs() {
#if defined(__linux__)
  // The affinity mask counts just the processors this process may use, which can be fewer than the
  // machine has. If the call fails, the count below is used.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return CPU_COUNT(&set);
#endif
  auto n = std::thread::hardware_concurrency();
  // hardware_concurrency may answer 0 for "unknown"; callers get at least 1.
  return n == 0 ? 1 : n;
}

namespace {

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
  // The command name may itself hold blanks and parentheses, so only the last ")" reliably ends
  // it.
  const char* p = std::strrchr(buf, ')');
  if (p == nullptr) return 1;
  int field = 2;
  for (++p; *p != '\0'; ++p) {
    // The blank after ")" raises field from 2 to 3, and the 18th blank raises it to 20; the number
    // starts right behind it.
    if (*p == ' ' && ++field == 20) return std::max<long long>(1, std::atoll(p + 1));
  }
#endif
  return 1;
}

}  // namespace

ProcessFigures ReadProcessFigures() {
  ProcessFigures f;
#if defined(__GLIBC__)
  struct mallinfo2 mi = ::mallinfo2();
  // Live allocations include the large ones served by mmap directly.
  f.heap_in_use = mi.uordblks + mi.hblkhd;
  // The arena total leaves out blocks served by mmap too, so they are added to both figures.
  f.heap_from_system = mi.arena + mi.hblkhd;
#endif
  // Stands outside the glibc block: with another C library the heap figures stay zero, but the
  // threads are still counted.
  f.threads = liveThreads();
  return f;
}

void KeepLargeBlocksApart() {
#if defined(__GLIBC__)
  // Without a fixed threshold glibc raises it after the first large free, and 10 MiB messages
  // then come from the heap, which keeps their pages after they are gone.
  mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
#endif
}

void ReleaseFreeMemory() {
#if defined(__GLIBC__)
  // The argument is the spare room to keep at the top of the heap: none.
  malloc_trim(0);
#endif
}

// ---- Key file ----------------------------------------------------------------------------------

std::optional<std::string> ProtectForUser(std::string_view secret) { return std::string(secret); }

std::optional<std::string> UnprotectForUser(std::string_view stored) { return std::string(stored); }

namespace {

// Unlike WriteAll for the console, this one reports the error, since the caller must not publish a
// half-written file.
std::error_code writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return lastError();
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Flushes the folder's entry for a new name; a failure only loses durability.
void syncFolderOf(const std::string& path) {
  // "key" gives ".", "/key" gives "/" and "/srv/kvt/key" gives "/srv/kvt".
  const auto slash = path.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : path.substr(0, slash);
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

// The passing file lies in the target's own folder because a hard link cannot cross file systems.
std::error_code WriteNewPrivateFile(const std::string& path, std::string_view bytes) {
  std::string passing = path + ".XXXXXX";
  // mkostemp replaces the six X characters in place, so passing holds the real name for the link
  // and unlink calls below.
  const int fd = ::mkostemp(passing.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return lastError();
  std::error_code ec = writeAll(fd, bytes);
  // The bytes reach the disk before the final name exists, so that after a crash the name does not
  // lead to missing data.
  if (!ec && ::fsync(fd) != 0) ec = lastError();
  ::close(fd);
  // link() gives the name only when it is free, so a reader never sees half a file.
  if (!ec && ::link(passing.c_str(), path.c_str()) != 0) {
    ec = lastError();
    // Only these errors mean that links are not supported. Others, errc::file_exists among them,
    // go back to the caller.
    if (ec == std::errc::operation_not_permitted || ec == std::errc::operation_not_supported ||
        ec == std::errc::function_not_supported) {
      // A file system without hard links: an exclusive create written in place.
      const int direct = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      ec = direct < 0 ? lastError() : writeAll(direct, bytes);
      if (direct >= 0) {
        if (!ec && ::fsync(direct) != 0) ec = lastError();
        ::close(direct);
        // Reached only when this call created the file, so a file that already had the name is not
        // removed.
        if (ec) ::unlink(path.c_str());
      }
    }
  }
  ::unlink(passing.c_str());
  // Comes after the unlink, so one flush of the folder covers both the new name and the removed
  // one.
  if (!ec) syncFolderOf(path);
  return ec;
}

}  // namespace kvt::platform
