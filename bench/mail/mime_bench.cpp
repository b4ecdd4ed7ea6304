// Body extraction throughput on a 10 MB message: a quoted-printable text part, a base64 HTML
// part and a base64 attachment. "AttachmentFirst" puts the attachment before the bodies, so
// the whole attachment is scanned for its boundary; "BodiesFirst" is the usual layout.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <string>

#include "mail/mime/mime.h"

namespace {

std::string base64Lines(std::size_t size, const char* seed) {
  std::string line;
  for (std::size_t i = 0; i < 76; ++i) line += seed[i % 8];
  line += "\r\n";
  std::string out;
  out.reserve(size + line.size());
  while (out.size() < size) out += line;
  return out;
}

std::string qpText(std::size_t size) {
  const std::string line =
      "Caf=C3=A9 au lait, deux sucres et un croissant, s'il vous pla=C3=AEt, =\r\n";
  std::string out;
  while (out.size() < size) out += line;
  return out;
}

std::string message(bool attachmentFirst) {
  const std::string alternative =
      "--outer\r\n"
      "Content-Type: multipart/alternative; boundary=\"inner\"\r\n"
      "\r\n"
      "--inner\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n"
      "Content-Transfer-Encoding: quoted-printable\r\n"
      "\r\n" +
      qpText(64 << 10) +
      "\r\n"
      "--inner\r\n"
      "Content-Type: text/html; charset=iso-8859-1\r\n"
      "Content-Transfer-Encoding: base64\r\n"
      "\r\n" +
      base64Lines(256 << 10, "PHA+Y2Fm") + "--inner--\r\n";
  const std::string attachment =
      "--outer\r\n"
      "Content-Type: application/pdf; name=\"report.pdf\"\r\n"
      "Content-Disposition: attachment; filename=\"report.pdf\"\r\n"
      "Content-Transfer-Encoding: base64\r\n"
      "\r\n" +
      base64Lines((10 << 20) - (64 << 10) - (256 << 10), "JVBERi0x");
  std::string raw =
      "From: someone@example.com\r\n"
      "To: me@example.com\r\n"
      "Subject: report\r\n"
      "MIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"outer\"\r\n"
      "\r\n";
  raw += attachmentFirst ? attachment + alternative : alternative + attachment;
  raw += "--outer--\r\n";
  return raw;
}

void extract(benchmark::State& state, bool attachmentFirst) {
  const std::string raw = message(attachmentFirst);
  for (auto _ : state) {
    kvt::mail::MessageBodies bodies = kvt::mail::parseMIMEMessage(raw);
    benchmark::DoNotOptimize(bodies);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(raw.size()));
}

void BM_ExtractBodiesFirst(benchmark::State& state) { extract(state, false); }
void BM_ExtractAttachmentFirst(benchmark::State& state) { extract(state, true); }

BENCHMARK(BM_ExtractBodiesFirst)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExtractAttachmentFirst)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
