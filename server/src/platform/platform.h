#pragma once
// What differs between the systems the program runs on. One implementation file per system
// (posix.cpp, windows.cpp), chosen by the build. Texts and paths are UTF-8 on every system.
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace kvt::platform {

// ---- Process -----------------------------------------------------------------------------------

// Called first by start-up. POSIX: a closed console or peer becomes an error value instead of
// SIGPIPE. Windows: the console shows the UTF-8 log lines as UTF-8, and the C library's standard
// output and error write "\n" as it is.
void PrepareProcess();

// The program's arguments in UTF-8, the program's name first.
std::vector<std::string> Arguments(int argc, char** argv);

// The environment variable's value in UTF-8; nullopt when it is not set.
std::optional<std::string> GetEnv(const char* name);

// The machine's host name; empty when the system does not say.
std::string HostName();

enum class Stream { Out, Err };
// Writes all of text to standard output or standard error, unbuffered; failures are dropped
// (there is nowhere to report a failing console).
void WriteAll(Stream stream, std::string_view text);

// Ends the process at once with the status: nothing is flushed or closed on the way.
[[noreturn]] void ExitNow(int status);

// Calls on_stop once, on a thread of its own, when the user asks the program to stop. POSIX:
// SIGINT or SIGTERM. Windows: Ctrl+C, Ctrl+Break, the console window closing, log-off or
// shut-down (the system ends the process once the handler has waited some seconds). A second
// request ends the process at once. Call it once, before any other thread starts.
void OnStopRequest(std::function<void()> on_stop);

// ---- Browser -----------------------------------------------------------------------------------

// The command that opens url in the default browser, as one line of text (for logs and tests).
std::string BrowserCommandLine(std::string_view url);
// Starts that command directly (no shell); failures are ignored. POSIX waits for the opener
// to end (it hands the URL over and exits), so call it from a thread of its own.
void OpenBrowser(const std::string& url);

// ---- Time --------------------------------------------------------------------------------------

struct WallTime {
  std::int64_t seconds = 0;  // since the Unix epoch
  std::int32_t nanos = 0;
};
// The system clock, as precise as the system keeps it.
WallTime Now();
// The system clock's second, from the cheapest source (texts that change once a second).
std::int64_t NowSecondsCoarse();

// The calendar fields of the instant in UTC, and in the system's local time zone.
std::tm UTCCalendar(std::int64_t unix_seconds);
std::tm LocalCalendar(std::int64_t unix_seconds);
// The local time zone's offset from UTC at the instant, daylight saving included.
std::int32_t LocalOffsetSeconds(std::int64_t unix_seconds);

// ---- Files -------------------------------------------------------------------------------------

// The characters that separate a path's parts: "/"; Windows: "/\\".
std::string_view PathSeparators();

std::filesystem::path PathFromUTF8(std::string_view utf8);
std::string PathToUTF8(const std::filesystem::path& path);

// The directory holding the running program, if the system says.
std::optional<std::string> ExecutableDirectory();

// The whole file; nullopt when it cannot be opened or read (a directory, say).
std::optional<std::string> ReadWholeFile(const std::string& path);

bool IsDirectory(const std::string& path);

// Creates one directory that only the current user may enter (POSIX 0700; Windows: a protected
// ACL granting the current user alone). Errors are generic ones (errc::file_exists, ...).
std::error_code MakePrivateDirectory(const std::string& path);

// Creates path as an empty file that only the current user may read and write, when it does not
// exist yet; an existing file is left alone. Errors are generic ones.
std::error_code CreatePrivateFile(const std::string& path);

// Takes group and other permissions away from an existing entry of this user's (POSIX: 0700 for a
// folder, 0600 for a file); says what changed ("path 0755 -> 0700"), "" when nothing did. Shared
// folders (sticky, like /tmp), links and other users' entries are left alone. Windows: entries
// made by the program already carry the owner-only access list; existing ones are left as they are.
std::string NarrowToOwner(const std::string& path, bool directory);

// A system error number (errno; Windows: GetLastError, which SQLite reports) as a generic error.
std::error_code GenericError(int system_error);

// What identifies a file on its volume, to notice a path that now leads to another file.
struct FileIdentity {
  std::uint64_t volume = 0;
  std::uint64_t file = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};
// Errors are generic ones (errc::no_such_file_or_directory, ...).
std::error_code IdentifyFile(const std::string& path, FileIdentity& out);

// ---- Sockets -----------------------------------------------------------------------------------

// Before bind: the listening address is this socket's alone, and usable again at once after a
// restart. POSIX: SO_REUSEADDR (connections of the last run in TIME_WAIT do not block the bind).
// Windows: SO_EXCLUSIVEADDRUSE, since SO_REUSEADDR there lets a second server take a port that
// is in use, and TIME_WAIT does not block a listener anyway.
void SetListenerAddressUse(std::uintptr_t socket);

// ---- Errors ------------------------------------------------------------------------------------

// The error's words as Linux says them ("Connection refused", "Address already in use"), so that
// messages read the same on every system; Windows has its own texts for its socket errors.
std::string ErrorText(const std::error_code& ec);

// ---- TLS ---------------------------------------------------------------------------------------

// Loads the trusted roots into the client context: the file named by SSL_CERT_FILE when set,
// else the system's store (POSIX: OpenSSL's default paths; Windows: the ROOT certificate store).
void LoadTrustedRoots(ssl_ctx_st* ctx);

// ---- Charsets ----------------------------------------------------------------------------------

// Converts bytes in a named charset (upper-case, as mail names it: "ISO-8859-1") to UTF-8.
class CharsetConverter {
 public:
  explicit CharsetConverter(const std::string& charset);
  ~CharsetConverter();
  CharsetConverter(const CharsetConverter&) = delete;
  CharsetConverter& operator=(const CharsetConverter&) = delete;

  // Whether the charset is known.
  bool ok() const;
  // nullopt when the bytes are not valid in the charset.
  std::optional<std::string> convert(std::string_view in);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// ---- Process figures ---------------------------------------------------------------------------

// The target's names in lower case: "linux"/"windows", "amd64"/"arm64".
const char* OSName();
const char* ArchName();

// Logical processors this process may run on.
std::int64_t UsableCPUs();

struct ProcessFigures {
  std::int64_t threads = 1;            // alive in the process now, at least 1
  std::uint64_t heap_in_use = 0;       // bytes held by live allocations
  std::uint64_t heap_from_system = 0;  // bytes the memory manager obtained from the system
};
ProcessFigures ReadProcessFigures();

// Large blocks (a message, an answer) get pages of their own, handed back to the system as soon as
// they are freed; called once at start-up.
void KeepLargeBlocksApart();
// Hands free heap pages back to the system, after a burst of large answers or connections.
void ReleaseFreeMemory();

// ---- Key file ----------------------------------------------------------------------------------

// A secret as a file of this user's keeps it, and back. POSIX: the secret's own bytes (the file's
// mode keeps others out). Windows: a DPAPI blob for the current user (CryptProtectData), which
// opens only for that user on that machine. nullopt when the system refuses, or when the blob
// does not open (altered, another user's, another machine's).
std::optional<std::string> ProtectForUser(std::string_view secret);
std::optional<std::string> UnprotectForUser(std::string_view stored);

// Writes bytes as a new file that only the current user may read, whole or not at all: it is
// written under a passing name, then given its own name only when no file has that name yet
// (errc::file_exists then, and the existing file is left alone). Errors are generic ones.
std::error_code WriteNewPrivateFile(const std::string& path, std::string_view bytes);

}  // namespace kvt::platform
