// The Windows side: access lists, the browser command, the environment in UTF-16, the Windows
// time zone and the certificate store.
#include <windows.h>
// After windows.h:
#include <aclapi.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sddl.h>

#include <fstream>
#include <ostream>
#include <vector>

#include "platform/platform.h"
#include "platform/windows_detail.h"
#include "test_dir.h"

namespace kvt::platform {
namespace {

std::wstring sidText(PSID sid) {
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return L"?";
  std::wstring out = text;
  LocalFree(text);
  return out;
}

std::wstring currentUser() {
  HANDLE token = nullptr;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> user(size);
  GetTokenInformation(token, TokenUser, user.data(), size, &size);
  CloseHandle(token);
  return sidText(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid);
}

struct Grant {
  std::wstring sid;
  ACCESS_MASK mask;
  BYTE flags;
  bool operator==(const Grant&) const = default;
};
void PrintTo(const Grant& g, std::ostream* os) {
  *os << UTF8FromWide(g.sid) << " mask " << std::hex << g.mask << " flags " << int(g.flags);
}

struct AccessList {
  bool isProtected = false;
  std::vector<Grant> allowed;
  int others = 0;  // entries that are not grants
};

void readEntries(const ACL* acl, AccessList& out) {
  for (DWORD i = 0; acl != nullptr && i < acl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(const_cast<ACL*>(acl), i, &ace)) continue;
    const auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType == ACCESS_ALLOWED_ACE_TYPE) {
      auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
      out.allowed.push_back({sidText(&allowed->SidStart), allowed->Mask, header->AceFlags});
    } else {
      ++out.others;
    }
  }
}

AccessList accessListOf(const std::string& path) {
  AccessList out;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoW(WideFromUTF8(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                            nullptr, nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS) {
    ADD_FAILURE() << "no security information for " << path;
    return out;
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(sd, &control, &revision);
  out.isProtected = (control & SE_DACL_PROTECTED) != 0;
  readEntries(dacl, out);
  LocalFree(sd);
  return out;
}

bool underWine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

constexpr BYTE kInherited = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;

TEST(WindowsFiles, TheAccessListGrantsTheCurrentUserAlone) {
  for (bool folder : {true, false}) {
    const std::vector<unsigned char> bytes = OwnerOnlyAccessList(folder);
    ASSERT_FALSE(bytes.empty());
    AccessList list;
    readEntries(reinterpret_cast<const ACL*>(bytes.data()), list);
    const std::vector<Grant> want{{currentUser(), FILE_ALL_ACCESS, folder ? kInherited : BYTE{0}}};
    EXPECT_EQ(list.allowed, want) << (folder ? "folder" : "file");
    EXPECT_EQ(list.others, 0);
  }
}

TEST(WindowsFiles, MadeFilesCarryTheAccessList) {
  // Wine turns an access list into Unix permissions and gives back one of its own making.
  if (underWine()) GTEST_SKIP() << "Wine does not keep access lists on files";
  TestDir dir;
  const std::string folder = dir / "db";
  ASSERT_FALSE(MakePrivateDirectory(folder));
  ASSERT_FALSE(CreatePrivateFile(folder + "/kvt.db"));
  // Made inside by other means, as SQLite makes its journal files: inherits the folder's list.
  { std::ofstream(PathFromUTF8(folder + "/kvt.db-journal")) << "x"; }

  const std::wstring user = currentUser();
  const struct {
    std::string path;
    BYTE flags;
    bool isProtected;
  } cases[] = {
      {folder, kInherited, true},
      {folder + "/kvt.db", 0, true},
      {folder + "/kvt.db-journal", INHERITED_ACE, false},
  };
  for (const auto& c : cases) {
    const AccessList list = accessListOf(c.path);
    EXPECT_EQ(list.allowed, (std::vector<Grant>{{user, FILE_ALL_ACCESS, c.flags}})) << c.path;
    EXPECT_EQ(list.others, 0) << c.path;
    EXPECT_EQ(list.isProtected, c.isProtected) << c.path;
  }
}

// The key file holds a DPAPI blob, not the key: a blob altered anywhere does not open.
TEST(WindowsKeyFile, TheBlobIsNotTheKeyAndAlteredDoesNotOpen) {
  std::string key(32, '\0');
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<char>(0xA0 + i);
  const auto blob = ProtectForUser(key);
  ASSERT_TRUE(blob);
  EXPECT_GT(blob->size(), key.size());
  EXPECT_EQ(blob->find(key), std::string::npos);
  EXPECT_EQ(UnprotectForUser(*blob), key);
  // The header's first byte, the sealed data and the check value at the end: Windows checks every
  // byte of the blob; Wine checks these (it leaves the description unchecked).
  const std::size_t at[] = {0, blob->size() - 40, blob->size() - 1};
  for (std::size_t i : at) {
    std::string altered = *blob;
    altered[i] = static_cast<char>(altered[i] ^ 0x01);
    EXPECT_EQ(UnprotectForUser(altered), std::nullopt) << "byte " << i << " of " << blob->size();
  }
  EXPECT_EQ(UnprotectForUser(key), std::nullopt);  // raw key bytes are no blob
}

TEST(WindowsBrowser, RundllCommandLine) {
  const struct {
    const char* url;
    const char* command;
  } cases[] = {
      {"http://127.0.0.10:8080", "rundll32.exe url.dll,FileProtocolHandler http://127.0.0.10:8080"},
      {"http://[::1]:9100", "rundll32.exe url.dll,FileProtocolHandler http://[::1]:9100"},
      {"http://h/a b", "rundll32.exe url.dll,FileProtocolHandler \"http://h/a b\""},
      {"http://h/\"q\\", "rundll32.exe url.dll,FileProtocolHandler \"http://h/\\\"q\\\\\""},
      {"http://h/\xC3\xA9", "rundll32.exe url.dll,FileProtocolHandler http://h/\xC3\xA9"},
  };
  for (const auto& c : cases) EXPECT_EQ(BrowserCommandLine(c.url), c.command) << c.url;
}

TEST(WindowsProcess, NamesAndEnvironment) {
  EXPECT_STREQ(OSName(), "windows");
  EXPECT_STREQ(ArchName(), "amd64");

  ASSERT_EQ(_wputenv_s(L"KVT_PLATFORM_TEST", L"C:\\donn\u00e9es\\\u043a\u043b\u044e\u0447.db"), 0);
  EXPECT_EQ(GetEnv("KVT_PLATFORM_TEST"),
            std::optional<std::string>("C:\\donn\xC3\xA9"
                                       "es\\\xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87.db"));
  ASSERT_EQ(_wputenv_s(L"KVT_PLATFORM_TEST", L""), 0);  // removes it
  EXPECT_EQ(GetEnv("KVT_PLATFORM_TEST"), std::nullopt);
}

TEST(WindowsTime, OffsetIsTheWindowsTimeZones) {
  TIME_ZONE_INFORMATION zone{};
  const DWORD which = GetTimeZoneInformation(&zone);
  LONG bias = zone.Bias;
  if (which == TIME_ZONE_ID_DAYLIGHT) bias += zone.DaylightBias;
  if (which == TIME_ZONE_ID_STANDARD) bias += zone.StandardBias;
  EXPECT_EQ(LocalOffsetSeconds(Now().seconds), -bias * 60);
}

// A self-signed certificate written as PEM to path.
void writeCertificate(const std::string& path) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("kvt test root"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  BIO* out = BIO_new_file(path.c_str(), "w");
  PEM_write_bio_X509(out, cert);
  BIO_free(out);
  X509_free(cert);
  EVP_PKEY_free(key);
}

int trustedCount(SSL_CTX* ctx) {
  return sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx)));
}

TEST(WindowsTLS, CertFileOverridesTheSystemStore) {
  TestDir dir;
  const std::string file = dir / "ca.pem";
  writeCertificate(file);

  ASSERT_EQ(_wputenv_s(L"SSL_CERT_FILE", WideFromUTF8(file).c_str()), 0);
  SSL_CTX* fromFile = SSL_CTX_new(TLS_client_method());
  LoadTrustedRoots(fromFile);
  EXPECT_EQ(trustedCount(fromFile), 1);
  SSL_CTX_free(fromFile);

  ASSERT_EQ(_wputenv_s(L"SSL_CERT_FILE", L""), 0);
  SSL_CTX* fromStore = SSL_CTX_new(TLS_client_method());
  LoadTrustedRoots(fromStore);
  EXPECT_GT(trustedCount(fromStore), 1);  // the ROOT store's certificates
  SSL_CTX_free(fromStore);
}

}  // namespace
}  // namespace kvt::platform
