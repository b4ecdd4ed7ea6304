// A large attachment must cost a scan, not a copy: the heap in use while a message is taken
// apart stays far below the message's size. The test binary counts every operator new.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <string>

#include "mail/mime/mime.h"
#include "mail/mime/mime_parts.h"
#include "mail/mime/mime_walk.h"

namespace {

std::atomic<std::size_t> liveBytes{0};
std::atomic<std::size_t> peakBytes{0};
constexpr std::size_t kHeader = alignof(std::max_align_t);

void* countedAlloc(std::size_t n) {
  auto* p = static_cast<unsigned char*>(std::malloc(n + kHeader));
  if (p == nullptr) throw std::bad_alloc();
  *reinterpret_cast<std::size_t*>(p) = n;
  std::size_t now = liveBytes += n;
  std::size_t peak = peakBytes.load();
  while (now > peak && !peakBytes.compare_exchange_weak(peak, now)) {
  }
  return p + kHeader;
}

void countedFree(void* q) {
  if (q == nullptr) return;
  auto* p = static_cast<unsigned char*>(q) - kHeader;
  liveBytes -= *reinterpret_cast<std::size_t*>(p);
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return countedAlloc(n); }
void* operator new[](std::size_t n) { return countedAlloc(n); }
void operator delete(void* p) noexcept { countedFree(p); }
void operator delete[](void* p) noexcept { countedFree(p); }
void operator delete(void* p, std::size_t) noexcept { countedFree(p); }
void operator delete[](void* p, std::size_t) noexcept { countedFree(p); }

namespace kvt::mail {
namespace {

std::string base64Lines(std::size_t size) {
  std::string line(76, 'A');
  for (std::size_t i = 0; i < line.size(); ++i) line[i] = "QUJDRGVm"[i % 8];
  line += "\r\n";
  std::string out;
  out.reserve(size + line.size());
  while (out.size() < size) out += line;
  return out;
}

TEST(MimeMemory, AttachmentIsNeitherCopiedNorDecoded) {
  const std::string raw =
      "Content-Type: multipart/mixed; boundary=\"outer\"\r\n"
      "\r\n"
      "--outer\r\n"
      "Content-Type: application/octet-stream\r\n"
      "Content-Transfer-Encoding: base64\r\n"
      "\r\n" +
      base64Lines(10 << 20) +
      "--outer\r\n"
      "Content-Type: multipart/alternative; boundary=\"inner\"\r\n"
      "\r\n"
      "--inner\r\n"
      "Content-Type: text/plain; charset=iso-8859-1\r\n"
      "Content-Transfer-Encoding: quoted-printable\r\n"
      "\r\n"
      "caf=E9\r\n"
      "--inner\r\n"
      "Content-Type: text/html; charset=utf-8\r\n"
      "\r\n"
      "<p>x</p>\r\n"
      "--inner--\r\n"
      "--outer\r\n"
      "Content-Type: text/plain\r\n"
      "\r\n"
      "late text, after both bodies are found\r\n"
      "--outer--\r\n";

  peakBytes = liveBytes.load();
  const std::size_t before = liveBytes.load();
  MessageBodies got = parseMIMEMessage(raw);
  const std::size_t used = peakBytes.load() - before;

  EXPECT_EQ(got.text, "caf\xC3\xA9");
  EXPECT_EQ(got.html, "<p>x</p>");
  EXPECT_LT(used, raw.size() / 16);
}

TEST(MimeMemory, WalkCountsAnAttachmentWithoutDecodingItWhole) {
  const std::string attachment = base64Lines(10 << 20);
  const std::string raw =
      "Content-Type: multipart/mixed; boundary=\"outer\"\r\n"
      "\r\n"
      "--outer\r\n"
      "Content-Type: text/plain\r\n"
      "\r\n"
      "see the file\r\n"
      "--outer\r\n"
      "Content-Type: application/octet-stream; name=big.bin\r\n"
      "Content-Transfer-Encoding: base64\r\n"
      "\r\n" +
      attachment + "--outer--\r\n";

  peakBytes = liveBytes.load();
  const std::size_t before = liveBytes.load();
  MessageContent got = WalkMessage(raw);
  const std::size_t used = peakBytes.load() - before;

  EXPECT_EQ(got.text, "see the file");
  ASSERT_EQ(got.attachments.size(), 1u);
  EXPECT_EQ(got.attachments[0].Size, DecodeBase64(attachment).size());
  EXPECT_LT(used, raw.size() / 16);
}

}  // namespace
}  // namespace kvt::mail
