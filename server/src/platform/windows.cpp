// Windows. Every path and text crosses the system boundary as UTF-16 (the wide-character API),
// so that names outside the ANSI code page work.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define PSAPI_VERSION 2  // GetProcessMemoryInfo from kernel32
#include <winsock2.h>
// After winsock2.h:
#include <aclapi.h>
#include <fcntl.h>
#include <io.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <psapi.h>
#include <shellapi.h>
#include <tlhelp32.h>
#include <wincrypt.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/windows_detail.h"

namespace kvt::platform {

// ---- Text --------------------------------------------------------------------------------------

std::wstring WideFromUTF8(std::string_view utf8) {
  // The conversion call treats a length of zero as an error, so empty text is answered here.
  if (utf8.empty()) return {};
  // Called twice: without a buffer it only measures, then it fills a string of exactly that size.
  // The explicit length means no terminator is counted. With no flags set, invalid bytes become
  // replacement characters instead of a failure.
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string UTF8FromWide(std::wstring_view wide) {
  // The reverse of WideFromUTF8, with the same early answer for empty text and the same two calls.
  // Unpaired surrogates are replaced here, while CharsetConverter::convert rejects them.
  if (wide.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr,
                                    0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

namespace {

// The system's error as the generic error that POSIX code reports for it, so that messages read
// the same on every system ("no such file or directory").
std::error_code genericError(DWORD error) {
  // Several Windows errors meet in one generic error, so callers can compare with std::errc as on
  // POSIX: a file locked by another program, for instance, reads as permission_denied.
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return std::make_error_code(std::errc::no_such_file_or_directory);
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
      return std::make_error_code(std::errc::permission_denied);
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      return std::make_error_code(std::errc::file_exists);
    case ERROR_DIRECTORY:
      return std::make_error_code(std::errc::not_a_directory);
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return std::make_error_code(std::errc::no_space_on_device);
    case ERROR_FILENAME_EXCED_RANGE:
      return std::make_error_code(std::errc::filename_too_long);
    case ERROR_INVALID_NAME:
      return std::make_error_code(std::errc::invalid_argument);
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return std::make_error_code(std::errc::not_enough_memory);
    default:
      // The original number is lost here, so an error that callers must tell apart needs a case of
      // its own above.
      return std::make_error_code(std::errc::io_error);
  }
}

// Call it straight after the failing call; a further system call may replace the stored error.
std::error_code lastError() { return genericError(GetLastError()); }

// A path one of whose parents is a file: Windows says "path not found", POSIX "not a directory".
std::error_code pathError(const std::wstring& path) {
  // Taken first, because GetFileAttributesW below overwrites the stored error.
  const DWORD error = GetLastError();
  if (error == ERROR_PATH_NOT_FOUND || error == ERROR_DIRECTORY) {
    std::wstring parent = path;
    // Climbs to the nearest parent that exists. For "C:\a\f.txt\b\c", where f.txt is a file,
    // "C:\a\f.txt\b" is not found, then "C:\a\f.txt" turns out to be no folder, so the answer is
    // not_a_directory. If that parent is a folder, the first error is translated as it is.
    while (!parent.empty()) {
      const auto cut = parent.find_last_of(L"\\/");
      if (cut == std::wstring::npos) break;
      // Drops the separator too, so the text gets shorter in each round and the loop ends.
      parent.resize(cut);
      const DWORD attrs = GetFileAttributesW(parent.c_str());
      if (attrs == INVALID_FILE_ATTRIBUTES) continue;
      if (!(attrs & FILE_ATTRIBUTE_DIRECTORY))
        return std::make_error_code(std::errc::not_a_directory);
      break;
    }
  }
  return genericError(error);
}

}  // namespace

// ---- Process -----------------------------------------------------------------------------------

void PrepareProcess() {
  SetConsoleOutputCP(CP_UTF8);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

// The C library's argv is in the ANSI code page; the wide command line has every character.
std::vector<std::string> Arguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  // The narrow arguments serve only as a fallback when the wide command line cannot be split.
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(UTF8FromWide(wide[i]));
  // The array and its strings are one block from the system, so a single LocalFree releases them
  // all, after the copies are made.
  LocalFree(wide);
  return out;
}

std::optional<std::string> GetEnv(const char* name) {
  const wchar_t* value = _wgetenv(WideFromUTF8(name).c_str());
  if (value == nullptr) return std::nullopt;
  return UTF8FromWide(value);
}

std::string HostName() {
  wchar_t name[256];
  // Goes in as the buffer's room and comes back as the name's length without the terminator, which
  // is what the view below needs.
  DWORD size = 256;
  if (!GetComputerNameExW(ComputerNameDnsHostname, name, &size)) return {};
  return UTF8FromWide(std::wstring_view(name, size));
}

void WriteAll(Stream stream, std::string_view text) {
  HANDLE h = GetStdHandle(stream == Stream::Out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  // A program without a console may have no standard handles; the text is then dropped.
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  while (!text.empty()) {
    // Pieces of at most 1 MiB keep the length within the 32 bits that WriteFile takes.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1u << 20));
    DWORD written = 0;
    // A success that wrote nothing also ends the loop, which would otherwise offer the same bytes
    // forever.
    if (!WriteFile(h, text.data(), chunk, &written, nullptr) || written == 0) return;
    text.remove_prefix(written);
  }
}

void ExitNow(int status) { ExitProcess(static_cast<UINT>(status)); }

namespace {
// Set by OnStopRequest before the console handler is registered, so the system's thread finds it
// filled.
std::function<void()> stopHandler;
// All accepted events share this count: closing the window after Ctrl+C is the second request.
std::atomic<int> stopRequests{0};

// Runs on a thread the system starts for each console event.
BOOL WINAPI onConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      break;
    default:
      // FALSE hands an event that is not handled here to the next handler in line.
      return FALSE;
  }
  // The first event gets 0 back and goes on to the handler. A later one finds at least 1 and ends
  // the process, even while the first is still being served.
  if (stopRequests.fetch_add(1) > 0) ExitNow(1);
  stopHandler();
  // For a closing window the process ends as soon as this returns: wait for the program to
  // finish its stop and exit instead.
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) Sleep(INFINITE);
  // TRUE marks the event as handled. Otherwise the system's default handler would end the process
  // before the stop is finished.
  return TRUE;
}
}  // namespace

void OnStopRequest(std::function<void()> on_stop) {
  // Must come before the registration, since an event can arrive as soon as the handler is known.
  stopHandler = std::move(on_stop);
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

// ---- Browser -----------------------------------------------------------------------------------

namespace {

// One argument as the C runtime splits a command line: quoted when it holds a blank or a quote,
// with backslashes doubled before quotes.
std::wstring quoteArgument(const std::wstring& arg) {
  // An empty argument is quoted as well; left bare it would vanish from the command line.
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  // Backslashes are held back here until the next character shows whether they stand before a
  // quote, where they need doubling, or before anything else, where they stay as they are.
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Doubles the held backslashes and adds one that escapes the quote itself: one backslash
    // before a quote becomes three, none becomes one.
    if (c == L'"') backslashes = backslashes * 2 + 1;
    out.append(backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  // The closing quote follows, so trailing backslashes are doubled; otherwise the last one would
  // escape it and the argument would run on.
  out.append(backslashes * 2, L'\\');
  out += L'"';
  return out;
}

std::wstring browserCommandLine(std::string_view url) {
  // Only the URL is quoted; the part before it is fixed text that holds the blanks separating the
  // arguments.
  return L"rundll32.exe url.dll,FileProtocolHandler " + quoteArgument(WideFromUTF8(url));
}

std::wstring systemDirectory() {
  wchar_t buf[MAX_PATH];
  const UINT n = GetSystemDirectoryW(buf, MAX_PATH);
  // When the buffer is too small, the call returns the size it needs instead of a length, so such
  // a value means there is no path in buf.
  if (n == 0 || n >= MAX_PATH) return {};
  return std::wstring(buf, n);
}

}  // namespace

std::string BrowserCommandLine(std::string_view url) {
  return UTF8FromWide(browserCommandLine(url));
}

void OpenBrowser(const std::string& url) {
  // The program named by its full path, so that no rundll32.exe in the working directory runs.
  const std::wstring program = systemDirectory() + L"\\rundll32.exe";
  // A local, writable string, because CreateProcessW may change the command line while it works.
  std::wstring command = browserCommandLine(url);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                     &startup, &info)) {
    // Closing the handles does not end the started program; it only gives up this process's hold
    // on it. Nothing waits for it here, unlike on POSIX.
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
  }
}

// ---- Time --------------------------------------------------------------------------------------

namespace {

// FILETIME counts 100 ns ticks since 1601-01-01.
constexpr std::int64_t kTicksPerSecond = 10'000'000;
// 134,774 days of 86,400 seconds lie between the two dates, and each second has 10,000,000 ticks.
constexpr std::int64_t kEpochTicks = 116'444'736'000'000'000;  // 1970-01-01

std::int64_t ticksOf(const FILETIME& ft) {
  // The high half is widened before the shift, because shifting a 32-bit value by 32 is undefined.
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) |
                                   ft.dwLowDateTime);
}

FILETIME fileTimeOf(std::int64_t ticks) {
  FILETIME ft;
  // The inverse of ticksOf. It expects ticks that are not negative, which calendars checks before
  // calling.
  ft.dwLowDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(ticks) & 0xffffffffu);
  ft.dwHighDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(ticks) >> 32);
  return ft;
}

WallTime wallTimeOf(std::int64_t ticks) {
  const std::int64_t since = ticks - kEpochTicks;
  std::int64_t seconds = since / kTicksPerSecond;
  std::int64_t rest = since % kTicksPerSecond;
  // Division rounds toward zero, so an instant before 1970 leaves a negative rest. One tick before
  // the epoch gives 0 and -1; the correction makes that -1 second and 9,999,999 ticks, or
  // 999,999,900 nanoseconds, which keeps nanos from being negative.
  if (rest < 0) {
    rest += kTicksPerSecond;
    --seconds;
  }
  return {seconds, static_cast<std::int32_t>(rest * 100)};
}

int dayOfYear(int year, int month, int day) {
  // The days before each month in a common year. The result counts from 0 as tm_yday does: 1 March
  // is 59 + 1 - 1 = 59, and 60 in a leap year.
  static constexpr int kBefore[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return kBefore[month - 1] + day - 1 + (leap && month > 2 ? 1 : 0);
}

std::tm tmOf(const SYSTEMTIME& st) {
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0, while SYSTEMTIME holds the plain year and
  // months from 1.
  tm.tm_year = st.wYear - 1900;
  tm.tm_mon = st.wMonth - 1;
  tm.tm_mday = st.wDay;
  tm.tm_hour = st.wHour;
  tm.tm_min = st.wMinute;
  tm.tm_sec = st.wSecond;
  tm.tm_wday = st.wDayOfWeek;
  tm.tm_yday = dayOfYear(st.wYear, st.wMonth, st.wDay);
  // Negative means that it is not known whether daylight saving applies.
  tm.tm_isdst = -1;
  return tm;
}

// The instant's UTC and local calendar times; false before 1601, which Windows cannot show.
bool calendars(std::int64_t unix_seconds, SYSTEMTIME& utc, SYSTEMTIME& local) {
  // Second 0 gives kEpochTicks, and second -11,644,473,600 gives 0, the earliest instant accepted.
  const std::int64_t ticks = unix_seconds * kTicksPerSecond + kEpochTicks;
  if (ticks < 0) return false;
  const FILETIME ft = fileTimeOf(ticks);
  if (!FileTimeToSystemTime(&ft, &utc)) return false;
  // The Windows time zone of the machine (the TZ variable plays no part, unlike in the C runtime).
  return SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local);
}

}  // namespace

WallTime Now() {
  FILETIME ft;
  // The precise clock, finer than the timer tick that NowSecondsCoarse makes do with.
  GetSystemTimePreciseAsFileTime(&ft);
  return wallTimeOf(ticksOf(ft));
}

std::int64_t NowSecondsCoarse() {
  FILETIME ft;
  // Reads the time as of the last timer tick, which is cheaper and enough for whole seconds.
  GetSystemTimeAsFileTime(&ft);
  return wallTimeOf(ticksOf(ft)).seconds;
}

std::tm UTCCalendar(std::int64_t unix_seconds) {
  SYSTEMTIME utc, local;
  // A failed conversion yields all-zero fields, which is no real date: the day of the month is 0.
  if (!calendars(unix_seconds, utc, local)) return std::tm{};
  return tmOf(utc);
}

std::tm LocalCalendar(std::int64_t unix_seconds) {
  SYSTEMTIME utc, local;
  if (!calendars(unix_seconds, utc, local)) return std::tm{};
  return tmOf(local);
}

std::int32_t LocalOffsetSeconds(std::int64_t unix_seconds) {
  SYSTEMTIME utc, local;
  if (!calendars(unix_seconds, utc, local)) return 0;
  FILETIME utcTime, localTime;
  if (!SystemTimeToFileTime(&utc, &utcTime) || !SystemTimeToFileTime(&local, &localTime)) return 0;
  // Both calendar times are turned back into ticks as if they were UTC, so their difference is the
  // offset: 14:00 local against 12:00 UTC gives 7200.
  return static_cast<std::int32_t>((ticksOf(localTime) - ticksOf(utcTime)) / kTicksPerSecond);
}

// ---- Files -------------------------------------------------------------------------------------

std::string_view PathSeparators() { return "/\\"; }

std::filesystem::path PathFromUTF8(std::string_view utf8) {
  // The wide form is needed because a path built from narrow text would be read in the ANSI code
  // page.
  return std::filesystem::path(WideFromUTF8(utf8));
}

std::string PathToUTF8(const std::filesystem::path& path) { return UTF8FromWide(path.native()); }

std::optional<std::string> ExecutableDirectory() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::nullopt;
    // A buffer that is too small is filled to the brim and its full size returned, so only a
    // smaller n proves that the name is complete. Otherwise the buffer doubles: 260, 520, 1040.
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(buf.size() * 2);
  }
  return PathToUTF8(std::filesystem::path(buf).parent_path());
}

std::optional<std::string> ReadWholeFile(const std::string& path) {
  // Every sharing mode is allowed, so reading does not stop others from writing, renaming or
  // deleting the file. A directory fails to open here, since the flag that folders need is not
  // given.
  HANDLE h = CreateFileW(WideFromUTF8(path).c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  std::string text;
  char buf[8192];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      CloseHandle(h);
      return std::nullopt;
    }
    // A successful read of zero bytes is the end of the file.
    if (n == 0) break;
    text.append(buf, n);
  }
  CloseHandle(h);
  return text;
}

bool IsDirectory(const std::string& path) {
  const DWORD attrs = GetFileAttributesW(WideFromUTF8(path).c_str());
  // A missing path returns INVALID_FILE_ATTRIBUTES, which has all bits set, so it must be ruled
  // out before the directory bit is tested.
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY);
}

// Builds an access list with a single entry, full access for the user the process runs as, in a
// plain byte vector that the caller owns. An empty vector means that some step failed.
std::vector<unsigned char> OwnerOnlyAccessList(bool folder) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  // Meant to fail: without a buffer it only reports the size needed. If size stays 0, gotUser
  // below is false.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> user(size);
  const bool gotUser = size > 0 && GetTokenInformation(token, TokenUser, user.data(), size, &size);
  CloseHandle(token);
  if (!gotUser) return {};
  // Points into the user buffer, which must live until the entry is added; that call copies the
  // identifier into the list.
  PSID sid = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
  // ACCESS_ALLOWED_ACE already includes the identifier's first four bytes, so the sum is slightly
  // more than needed, never less.
  const DWORD aclSize = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid);
  std::vector<unsigned char> list(aclSize);
  auto* acl = reinterpret_cast<ACL*>(list.data());
  // For a folder, files and subfolders made inside it receive the entry too. A file has nothing
  // below it to pass it on to.
  const DWORD inherit = folder ? (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE) : 0;
  if (!InitializeAcl(acl, aclSize, ACL_REVISION) ||
      !AddAccessAllowedAceEx(acl, ACL_REVISION, inherit, FILE_ALL_ACCESS, sid)) {
    return {};
  }
  return list;
}

namespace {

// A security descriptor holding the owner-only access list, protected from the permissions of the
// parent folder (so SQLite's journal files, made inside the folder, get it too).
class OwnerOnlySecurity {
 public:
  // The three parts point to each other: attributes_ to descriptor_, and descriptor_ to the bytes
  // in acl_. The object must therefore stay where it is and outlive the call that creates the file
  // or folder; a copy would still point into the original.
  explicit OwnerOnlySecurity(bool folder) : acl_(OwnerOnlyAccessList(folder)) {
    ok_ =
        !acl_.empty() && InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) &&
        SetSecurityDescriptorDacl(&descriptor_, TRUE, reinterpret_cast<ACL*>(acl_.data()), FALSE) &&
        SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = &descriptor_;
    // Programs started by the server do not inherit the handle of the new object.
    attributes_.bInheritHandle = FALSE;
  }

  // Null when the descriptor could not be made: the object then gets the default permissions.
  SECURITY_ATTRIBUTES* attributes() { return ok_ ? &attributes_ : nullptr; }

 private:
  std::vector<unsigned char> acl_;
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
  bool ok_ = false;
};

}  // namespace

std::error_code MakePrivateDirectory(const std::string& path) {
  OwnerOnlySecurity security(true);
  const std::wstring wide = WideFromUTF8(path);
  if (!CreateDirectoryW(wide.c_str(), security.attributes())) return pathError(wide);
  return {};
}

std::string NarrowToOwner(const std::string&, bool) { return {}; }

std::error_code CreatePrivateFile(const std::string& path) {
  OwnerOnlySecurity security(false);
  const std::wstring wide = WideFromUTF8(path);
  // CREATE_NEW tests and creates in one step: an existing file is left untouched and reported as
  // errc::file_exists.
  HANDLE h = CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         security.attributes(), CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return pathError(wide);
  CloseHandle(h);
  return {};
}

std::error_code GenericError(int system_error) {
  // Here the number is a GetLastError value, so it goes through the translation instead of being
  // taken as an errno.
  return genericError(static_cast<DWORD>(system_error));
}

std::error_code IdentifyFile(const std::string& path, FileIdentity& out) {
  // The backup-semantics flag is what allows CreateFileW to open a folder, so folders can be
  // identified as well as files.
  const std::wstring wide = WideFromUTF8(path);
  // No access asked for, every sharing mode allowed: works while SQLite holds the file open.
  HANDLE h = CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return pathError(wide);
  BY_HANDLE_FILE_INFORMATION info{};
  const bool ok = GetFileInformationByHandle(h, &info);
  // The error is read before CloseHandle can replace it. On failure out keeps its old value.
  const std::error_code ec = ok ? std::error_code{} : lastError();
  CloseHandle(h);
  if (ok) {
    // The file's number comes in two halves: high 1 and low 5 make 4,294,967,301.
    out = {info.dwVolumeSerialNumber,
           (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
  }
  return ec;
}

// ---- Sockets -----------------------------------------------------------------------------------

void SetListenerAddressUse(std::uintptr_t socket) {
  const BOOL on = TRUE;
  setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
             reinterpret_cast<const char*>(&on), sizeof on);
}

// ---- Errors ------------------------------------------------------------------------------------

std::string ErrorText(const std::error_code& ec) {
  // The system's codes (Winsock's among them), with the words of glibc and of Asio's resolver.
  static const std::map<int, const char*> linuxWords{
      {WSAEINTR, "Interrupted system call"},
      {WSAEACCES, "Permission denied"},
      {WSAEINVAL, "Invalid argument"},
      {WSAEMFILE, "Too many open files"},
      {WSAEWOULDBLOCK, "Resource temporarily unavailable"},
      {WSAESOCKTNOSUPPORT, "Socket type not supported"},
      {WSAEAFNOSUPPORT, "Address family not supported by protocol"},
      {WSAEADDRINUSE, "Address already in use"},
      {WSAEADDRNOTAVAIL, "Cannot assign requested address"},
      {WSAENETDOWN, "Network is down"},
      {WSAENETUNREACH, "Network is unreachable"},
      {WSAENETRESET, "Network dropped connection on reset"},
      {WSAECONNABORTED, "Software caused connection abort"},
      {WSAECONNRESET, "Connection reset by peer"},
      {WSAENOBUFS, "No buffer space available"},
      {WSAEISCONN, "Transport endpoint is already connected"},
      {WSAENOTCONN, "Transport endpoint is not connected"},
      {WSAESHUTDOWN, "Cannot send after transport endpoint shutdown"},
      {WSAETIMEDOUT, "Connection timed out"},
      {WSAECONNREFUSED, "Connection refused"},
      {WSAEHOSTDOWN, "Host is down"},
      {WSAEHOSTUNREACH, "No route to host"},
      {WSAHOST_NOT_FOUND, "Host not found (authoritative)"},
      {WSATRY_AGAIN, "Host not found (non-authoritative), try again later"},
      {WSANO_RECOVERY, "A non-recoverable error occurred during database lookup"},
      {WSANO_DATA, "The query is valid, but it does not have associated data"},
      {WSATYPE_NOT_FOUND, "Service not found"},
      {ERROR_OPERATION_ABORTED, "Operation canceled"},
      {ERROR_NETNAME_DELETED, "Connection reset by peer"},
      {ERROR_CONNECTION_ABORTED, "Software caused connection abort"},
      {ERROR_CONNECTION_REFUSED, "Connection refused"},
      {ERROR_SEM_TIMEOUT, "Connection timed out"},
      {ERROR_PORT_UNREACHABLE, "Connection refused"},
  };
  // The table holds only system numbers. The same number in another category means something else,
  // so those errors keep their own text, as do system errors the table does not list.
  if (std::string_view(ec.category().name()) == "system") {
    if (auto it = linuxWords.find(ec.value()); it != linuxWords.end()) return it->second;
  }
  return ec.message();
}

// ---- TLS ---------------------------------------------------------------------------------------

void LoadTrustedRoots(ssl_ctx_st* ctx) {
  // An empty variable counts as not set. When a file is named, the system's store is not
  // consulted.
  if (auto file = GetEnv("SSL_CERT_FILE"); file && !file->empty()) {
    SSL_CTX_load_verify_locations(ctx, file->c_str(), nullptr);
    return;
  }
  HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
  if (store == nullptr) return;
  // Still owned by the context, so it is not freed here.
  X509_STORE* trusted = SSL_CTX_get_cert_store(ctx);
  // Each call releases the certificate passed in and returns the next, so the loop frees nothing
  // itself. Leaving it early would require freeing the current certificate.
  for (PCCERT_CONTEXT cert = CertEnumCertificatesInStore(store, nullptr); cert != nullptr;
       cert = CertEnumCertificatesInStore(store, cert)) {
    // d2i_X509 moves the pointer it is given, so it gets a local copy and the certificate's own
    // field stays intact.
    const unsigned char* der = cert->pbCertEncoded;
    // An entry that OpenSSL cannot parse is skipped, and the rest still load.
    if (X509* x = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded))) {
      X509_STORE_add_cert(trusted, x);  // takes its own reference; duplicates are refused
      X509_free(x);
    }
  }
  CertCloseStore(store, 0);
}

// ---- Charsets ----------------------------------------------------------------------------------

namespace {

// The charset name reduced to its letters and digits: "ISO_8859-1" and "ISO-8859-1" meet.
std::string charsetKey(const std::string& name) {
  std::string key;
  for (char c : name) {
    // Small letters are raised as well, so "iso_8859-1" also gives "ISO88591". Anything else is
    // dropped.
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) key += c;
    if (c >= 'a' && c <= 'z') key += static_cast<char>(c - 'a' + 'A');
  }
  return key;
}

// kUTF16 is this code's own marker for a byte order that the data must settle. None of the three
// may be 0, which means "unknown" to ok().
constexpr UINT kUTF16LE = 1200, kUTF16BE = 1201, kUTF16 = 1;  // converted here, not by Windows

bool isUTF16(UINT page) { return page == kUTF16 || page == kUTF16LE || page == kUTF16BE; }

// The names that mail uses for the charsets Windows converts (iconv's names and aliases).
UINT codePageOf(const std::string& charset) {
  // Built once, on the first call; the language makes that safe between threads. Keys must be in
  // the form charsetKey returns, capitals and digits only, or they are never found.
  static const std::map<std::string, UINT> pages = [] {
    std::map<std::string, UINT> m{
        {"USASCII", 20127},    {"ASCII", 20127},     {"ANSIX341968", 20127}, {"UTF8", CP_UTF8},
        {"LATIN1", 28591},     {"L1", 28591},        {"LATIN2", 28592},      {"LATIN3", 28593},
        {"LATIN4", 28594},     {"CYRILLIC", 28595},  {"ARABIC", 28596},      {"GREEK", 28597},
        {"HEBREW", 28598},     {"LATIN5", 28599},    {"LATIN9", 28605},      {"ISO885913", 28603},
        {"ISO885915", 28605},  {"KOI8R", 20866},     {"KOI8U", 21866},       {"SHIFTJIS", 932},
        {"SJIS", 932},         {"MSKANJI", 932},     {"CP932", 932},         {"WINDOWS31J", 932},
        {"EUCJP", 20932},      {"ISO2022JP", 50220}, {"GB2312", 936},        {"EUCCN", 936},
        {"GBK", 936},          {"CP936", 936},       {"GB18030", 54936},     {"BIG5", 950},
        {"CP950", 950},        {"BIG5HKSCS", 950},   {"EUCKR", 949},         {"CP949", 949},
        {"KSC56011987", 949},  {"ISO2022KR", 50225}, {"TIS620", 874},        {"ISO885911", 874},
        {"WINDOWS874", 874},   {"CP874", 874},       {"CP437", 437},         {"IBM437", 437},
        {"CP850", 850},        {"IBM850", 850},      {"CP866", 866},         {"IBM866", 866},
        {"MACINTOSH", 10000},  {"MAC", 10000},       {"UTF7", 65000},        {"UTF16", kUTF16},
        {"UTF16LE", kUTF16LE}, {"UTF16BE", kUTF16BE}};
    // ISO-8859-2, for example, becomes the key ISO88592 with page 28592.
    for (UINT n = 1; n <= 9; ++n) m["ISO8859" + std::to_string(n)] = 28590 + n;
    for (UINT n = 1250; n <= 1258; ++n) {
      m["WINDOWS" + std::to_string(n)] = n;
      m["CP" + std::to_string(n)] = n;
    }
    return m;
  }();
  const auto it = pages.find(charsetKey(charset));
  // Zero stands for an unknown charset, and ok() tests for it.
  if (it == pages.end()) return 0;
  // A page in the table may still be missing from this system. The UTF-16 values skip the test
  // because they are never handed to Windows.
  if (!isUTF16(it->second) && !IsValidCodePage(it->second)) return 0;
  return it->second;
}

// UTF-16 code units from bytes; "UTF-16" reads a byte-order mark and is big-endian without one.
std::optional<std::wstring> unitsOfUTF16(std::string_view in, UINT page) {
  // Each unit takes two bytes, so an odd count means that the last one is cut off.
  if (in.size() % 2 != 0) return std::nullopt;
  bool big = page != kUTF16LE;
  // Only plain UTF-16 looks for a mark: FE FF means big-endian, FF FE little-endian, and the mark
  // is removed. With the byte order in the charset's name, a leading mark stays in the text as a
  // character.
  if (page == kUTF16 && in.size() >= 2) {
    const auto b0 = static_cast<unsigned char>(in[0]), b1 = static_cast<unsigned char>(in[1]);
    if ((b0 == 0xFF && b1 == 0xFE) || (b0 == 0xFE && b1 == 0xFF)) {
      big = b0 == 0xFE;
      in.remove_prefix(2);
    }
  }
  std::wstring units;
  units.reserve(in.size() / 2);
  for (std::size_t i = 0; i < in.size(); i += 2) {
    // The bytes 00 41 read big-endian and 41 00 read little-endian both give 0x0041, the letter A.
    const auto hi = static_cast<unsigned char>(in[big ? i : i + 1]);
    const auto lo = static_cast<unsigned char>(in[big ? i + 1 : i]);
    units += static_cast<wchar_t>((hi << 8) | lo);
  }
  return units;
}

std::optional<std::wstring> unitsOf(std::string_view in, UINT page) {
  if (isUTF16(page)) return unitsOfUTF16(in, page);
  const int size = static_cast<int>(in.size());
  // Some code pages (the ISO-2022 ones, UTF-7) refuse the flag that reports invalid bytes.
  DWORD flags = MB_ERR_INVALID_CHARS;
  // Measures first, as WideFromUTF8 does. Zero means failure here only because convert has already
  // answered empty input.
  int n = MultiByteToWideChar(page, flags, in.data(), size, nullptr, 0);
  if (n == 0 && GetLastError() == ERROR_INVALID_FLAGS) {
    // The fallback is for pages that refuse the flag itself. Invalid bytes in the other pages give
    // a different error and end in nullopt.
    flags = 0;
    n = MultiByteToWideChar(page, flags, in.data(), size, nullptr, 0);
  }
  if (n == 0) return std::nullopt;
  std::wstring units(static_cast<std::size_t>(n), L'\0');
  // Must use the same flags as the measuring call that succeeded, or the length may not match.
  MultiByteToWideChar(page, flags, in.data(), size, units.data(), n);
  return units;
}

}  // namespace

// Windows needs no open converter, just the page number, so there is nothing to release and no
// shift state to reset between calls.
struct CharsetConverter::State {
  UINT page;
};

CharsetConverter::CharsetConverter(const std::string& charset)
    : state_(new State{codePageOf(charset)}) {}

// Defined here because unique_ptr needs the complete State to delete it, and the header only
// declares that type.
CharsetConverter::~CharsetConverter() = default;

bool CharsetConverter::ok() const { return state_->page != 0; }

std::optional<std::string> CharsetConverter::convert(std::string_view in) {
  // The system calls below report a length of zero as an error, so empty input is answered as a
  // success beforehand.
  if (in.empty()) return std::string();
  const auto units = unitsOf(in, state_->page);
  if (!units) return std::nullopt;
  // Input can hold nothing but a byte-order mark: FF FE as UTF-16 leaves no units and is still
  // valid.
  if (units->empty()) return std::string();
  // Unpaired surrogates are invalid input, as iconv sees them.
  const int size = static_cast<int>(units->size());
  const int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, units->data(), size, nullptr, 0,
                                    nullptr, nullptr);
  if (n == 0) return std::nullopt;
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, units->data(), size, out.data(), n, nullptr,
                      nullptr);
  return out;
}

// ---- Process figures ---------------------------------------------------------------------------

const char* OSName() { return "windows"; }

const char* ArchName() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#else
  return "386";
#endif
}

std::int64_t UsableCPUs() {
  DWORD_PTR process = 0, system = 0;
  // The mask has one bit for each processor allowed, so 1111 in binary counts as 4. A mask of zero
  // tells nothing and leads to the fallback.
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0)
    return std::popcount(static_cast<std::uint64_t>(process));
  const auto n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

namespace {

std::int64_t liveThreads() {
  // A thread snapshot covers the whole system, whatever process is named, so the loop picks out
  // this process's threads.
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 1;
  const DWORD self = GetCurrentProcessId();
  std::int64_t count = 0;
  THREADENTRY32 entry{};
  // Must be set before Thread32First, which otherwise refuses the entry.
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == self) ++count;
  }
  CloseHandle(snapshot);
  return count < 1 ? 1 : count;
}

// Bytes in the busy blocks of every heap of the process (the C runtime allocates from them).
std::optional<std::uint64_t> heapBytesInUse() {
  std::vector<HANDLE> heaps(16);
  DWORD count = GetProcessHeaps(static_cast<DWORD>(heaps.size()), heaps.data());
  // The call returns the full number of heaps even when the array is too small, so the second call
  // can ask with enough room.
  if (count > heaps.size()) {
    heaps.resize(count);
    count = GetProcessHeaps(count, heaps.data());
  }
  if (count == 0) return std::nullopt;
  std::uint64_t busy = 0;
  // Another heap may appear between the two calls and make count larger than the array, hence both
  // limits.
  for (DWORD i = 0; i < count && i < heaps.size(); ++i) {
    // Keeps other threads from changing the heap during the walk; their allocations from it wait
    // until the unlock. The loop must not allocate, since that would alter the heap being walked.
    if (!HeapLock(heaps[i])) continue;
    // A zeroed entry tells HeapWalk to begin at the start; each call then moves it on to the next
    // block.
    PROCESS_HEAP_ENTRY entry{};
    while (HeapWalk(heaps[i], &entry)) {
      if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) busy += entry.cbData;
    }
    HeapUnlock(heaps[i]);
  }
  return busy;
}

}  // namespace

ProcessFigures ReadProcessFigures() {
  ProcessFigures f;
  PROCESS_MEMORY_COUNTERS_EX counters{};
  // Tells the system which form of the struct it gets. The extended form begins with the plain
  // one's fields, which is why the cast below works.
  counters.cb = sizeof counters;
  if (GetProcessMemoryInfo(GetCurrentProcess(),
                           reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                           sizeof counters)) {
    // The private memory committed to the process: what it obtained from the system (Wine
    // counts it as page file usage only).
    f.heap_from_system = std::max<std::uint64_t>(counters.PrivateUsage, counters.PagefileUsage);
  }
  // When the heaps cannot be listed, the memory obtained from the system stands in as an upper
  // figure.
  f.heap_in_use = heapBytesInUse().value_or(f.heap_from_system);
  f.threads = liveThreads();
  return f;
}

// The Windows heap decommits freed large blocks by itself.
void KeepLargeBlocksApart() {}

// Merges free blocks and gives up free pages of the process's default heap; other heaps, which
// heapBytesInUse also counts, are not touched.
void ReleaseFreeMemory() { HeapCompact(GetProcessHeap(), 0); }

// ---- Key file ----------------------------------------------------------------------------------

namespace {

DATA_BLOB blobOf(std::string_view bytes) {
  // Borrows the bytes without copying, so they must outlive the blob. The cast is needed because
  // DATA_BLOB has no read-only form; both callers use it for input only.
  return DATA_BLOB{static_cast<DWORD>(bytes.size()),
                   reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()))};
}

// The system's buffer as a string, wiped and handed back.
std::string takeBlob(DATA_BLOB& out) {
  // The order matters: copy, wipe, then free. SecureZeroMemory is used because a compiler may drop
  // a plain memset on memory about to be freed. Afterwards out points to released memory and must
  // not be used.
  std::string bytes(reinterpret_cast<const char*>(out.pbData), out.cbData);
  SecureZeroMemory(out.pbData, out.cbData);
  LocalFree(out.pbData);
  return bytes;
}

}  // namespace

std::optional<std::string> ProtectForUser(std::string_view secret) {
  DATA_BLOB in = blobOf(secret);
  DATA_BLOB out{};
  // The text is a description stored with the blob. The flag makes the call fail instead of
  // showing a dialog, which a server could not answer.
  if (!CryptProtectData(&in, L"kvt-server data key", nullptr, nullptr, nullptr,
                        CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    return std::nullopt;
  }
  return takeBlob(out);
}

std::optional<std::string> UnprotectForUser(std::string_view stored) {
  DATA_BLOB in = blobOf(stored);
  DATA_BLOB out{};
  // The second argument is null because the stored description is not wanted, so there is no
  // further buffer to free.
  if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                          &out)) {
    return std::nullopt;
  }
  return takeBlob(out);
}

// The file is made beside its target, so that the final step is a rename within one folder and no
// bytes are copied.
std::error_code WriteNewPrivateFile(const std::string& path, std::string_view bytes) {
  const std::wstring wide = WideFromUTF8(path);
  static std::atomic<unsigned> made{0};  // threads of one process get names of their own
  OwnerOnlySecurity security(false);
  std::wstring passing;
  HANDLE h = INVALID_HANDLE_VALUE;
  // A name left by a process that ended halfway is passed over.
  for (int attempt = 0; attempt < 16 && h == INVALID_HANDLE_VALUE; ++attempt) {
    // Process number and counter make the name, such as "key.new-4120-0" for a target called
    // "key".
    passing = wide + L".new-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
              std::to_wstring(made.fetch_add(1));
    // With no sharing allowed, nobody else can open the file while it is being filled.
    h = CreateFileW(passing.c_str(), GENERIC_WRITE, 0, security.attributes(), CREATE_NEW,
                    FILE_ATTRIBUTE_NORMAL, nullptr);
    // Only a taken name is worth another try. Other errors, such as a missing folder, would repeat
    // with each name and are returned at once.
    if (h == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) return pathError(passing);
  }
  // Reached when all 16 names were taken.
  if (h == INVALID_HANDLE_VALUE) return std::make_error_code(std::errc::io_error);
  std::error_code ec;
  std::string_view rest = bytes;
  while (!ec && !rest.empty()) {
    DWORD written = 0;
    if (!WriteFile(h, rest.data(), static_cast<DWORD>(rest.size()), &written, nullptr)) {
      ec = lastError();
    }
    // After a failed write written is 0, so nothing is removed, and the set ec ends the loop.
    rest.remove_prefix(written);
  }
  // Forces the bytes to disk before the file gets its final name.
  if (!ec && !FlushFileBuffers(h)) ec = lastError();
  // Must come before the move: the handle was opened without sharing, so the rename would fail
  // while it is open.
  CloseHandle(h);
  // Without MOVEFILE_REPLACE_EXISTING the move fails when the name is taken: an exclusive create
  // of the whole file.
  if (!ec && !MoveFileExW(passing.c_str(), wide.c_str(), MOVEFILE_WRITE_THROUGH)) ec = lastError();
  // After a successful move the passing name is gone, so only a failure leaves something to
  // delete. A taken target name comes back as errc::file_exists.
  if (ec) DeleteFileW(passing.c_str());
  return ec;
}

}  // namespace kvt::platform
