#include "http/form_data.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kvt::http {
namespace {

struct WantPart {
  std::string name;
  std::optional<std::string> filename;
  std::string content_type;
  std::string value;
};

std::string describe(const Result<std::vector<FormPart>>& r) {
  if (!r) return "error: " + r.error().Text();
  std::string out;
  for (const FormPart& p : *r) {
    out += "[" + p.name + "|" + (p.filename ? "file:" + *p.filename : "-") + "|" +
           p.content_type + "|" + p.value + "]";
  }
  return out;
}

std::string describe(const std::vector<WantPart>& parts) {
  std::string out;
  for (const WantPart& p : parts) {
    out += "[" + p.name + "|" + (p.filename ? "file:" + *p.filename : "-") + "|" +
           p.content_type + "|" + p.value + "]";
  }
  return out;
}

// Every way of cutting the body in two, and byte by byte, reads as the whole body does.
void expectSameAtEveryCut(const std::string& body, const std::string& boundary,
                          const std::string& want) {
  for (std::size_t cut = 0; cut <= body.size(); ++cut) {
    FormDataParser parser(boundary);
    parser.Feed(std::string_view(body).substr(0, cut));
    parser.Feed(std::string_view(body).substr(cut));
    ASSERT_EQ(describe(parser.Finish()), want) << "cut at " << cut;
  }
  FormDataParser parser(boundary);
  for (char c : body) parser.Feed(std::string_view(&c, 1));
  EXPECT_EQ(describe(parser.Finish()), want) << "byte by byte";
}

TEST(FormData, PartsAreReadAtEveryCut) {
  const std::string b = "----formBoundary7MA4YWxk";
  const std::string binary("\x00\x01\r\n--not-it\r\n\xff", 15);
  struct Case {
    const char* name;
    std::string body;
    std::vector<WantPart> want;
  };
  const std::vector<Case> cases = {
      {"fields and a file",
       "--" + b + "\r\nContent-Disposition: form-data; name=\"to\"\r\n\r\na@example.org\r\n" +
           "--" + b + "\r\nContent-Disposition: form-data; name=\"body\"\r\n\r\nline 1\r\nline 2\r\n" +
           "--" + b +
           "\r\nContent-Disposition: form-data; name=\"attachments\"; filename=\"a.bin\"\r\n"
           "Content-Type: application/octet-stream\r\n\r\n" + binary + "\r\n--" + b + "--\r\n",
       {{"to", std::nullopt, "", "a@example.org"},
        {"body", std::nullopt, "", "line 1\r\nline 2"},
        {"attachments", "a.bin", "application/octet-stream", binary}}},
      {"preamble, padding, epilogue and case",
       "ignored preamble\r\n--" + b + " \t\r\ncontent-disposition:  Form-Data ; NAME=x\r\n\r\nv\r\n--" +
           b + "--\r\nepilogue --" + b + "\r\n",
       {{"x", std::nullopt, "", "v"}}},
      {"empty values and an empty file name",
       "--" + b + "\r\nContent-Disposition: form-data; name=\"e\"\r\n\r\n\r\n--" + b +
           "\r\nContent-Disposition: form-data; name=\"attachments\"; filename=\"\"\r\n\r\n\r\n--" +
           b + "--",
       {{"e", std::nullopt, "", ""}, {"attachments", "", "", ""}}},
      {"escaped and encoded file names",
       "--" + b +
           "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"say \\\"hi\\\" %22q%22 "
           "a%0D%0Ab 100%.txt\"\r\n\r\n1\r\n--" +
           b +
           "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"r\xC3\xA9sum\xC3\xA9.pdf\"\r\n"
           "\r\n2\r\n--" +
           b +
           "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"fallback\";\r\n"
           " filename*=UTF-8''%E6%97%A5%E6%9C%AC.txt\r\n\r\n3\r\n--" +
           b + "--",
       {{"f", "say \"hi\" \"q\" a\r\nb 100%.txt", "", "1"},
        {"f", "r\xC3\xA9sum\xC3\xA9.pdf", "", "2"},
        {"f", "\xE6\x97\xA5\xE6\x9C\xAC.txt", "", "3"}}},
      {"a body that looks like a delimiter",
       "--" + b + "\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\n--" + b + "\r\n--" +
           b.substr(0, 10) + "\r\n--" + b + "--",
       {{"x", std::nullopt, "", "--" + b + "\r\n--" + b.substr(0, 10)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectSameAtEveryCut(c.body, b, describe(c.want));
  }
}

TEST(FormData, MalformedBodiesAreRefused) {
  const std::string b = "xyz";
  struct Case {
    std::string body;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "invalid form data: the closing delimiter is missing"},
      {"no delimiter at all", "invalid form data: the closing delimiter is missing"},
      {"--xyz\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nunfinished",
       "invalid form data: the closing delimiter is missing"},
      {"--xyz\r\nContent-Disposition: form-data; name=\"a\"\r\n",
       "invalid form data: the closing delimiter is missing"},
      {"--xyz\r\nContent-Type: text/plain\r\n\r\nv\r\n--xyz--", "invalid form data: part without a name"},
      {"--xyz\r\n\r\nv\r\n--xyz--", "invalid form data: part without a name"},
      {"--xyz\r\nContent-Disposition: attachment; name=\"a\"\r\n\r\nv\r\n--xyz--",
       "invalid form data: bad Content-Disposition"},
      {"--xyz\r\nContent-Disposition: form-data; name=\"a\r\n\r\nv\r\n--xyz--",
       "invalid form data: bad Content-Disposition"},
      {"--xyz\r\nno colon here\r\n\r\nv\r\n--xyz--", "invalid form data: bad part header line"},
      {"--xyzjunk\r\n", "invalid form data: bad delimiter line"},
      {"--xyz\r\nContent-Disposition: form-data; name=a\r\n" + std::string(20000, 'h') + "\r\n\r\n",
       "invalid form data: part header too large"},
  };
  for (const Case& c : cases) expectSameAtEveryCut(c.body, b, "error: " + c.error);
}

TEST(FormData, ManyPartsStopAtTheLimit) {
  std::string body;
  for (std::size_t i = 0; i <= FormDataParser::kMaxParts; ++i)
    body += "--b\r\nContent-Disposition: form-data; name=p\r\n\r\nv\r\n";
  body += "--b--";
  const auto parsed = ParseFormData(body, "b");
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().Text(), "invalid form data: more than 1000 parts");
}

TEST(FormData, BoundaryComesFromTheContentType) {
  struct Case {
    std::string content_type;
    std::optional<std::string> boundary;
  };
  const std::vector<Case> cases = {
      {"multipart/form-data; boundary=abc", "abc"},
      {"Multipart/Form-Data;boundary=\"a b:c\"", "a b:c"},
      {"multipart/form-data; charset=utf-8; BOUNDARY=----x", "----x"},
      {"multipart/form-data; boundary=" + std::string(70, 'a'), std::string(70, 'a')},
      {"multipart/form-data; boundary=" + std::string(71, 'a'), std::nullopt},
      {"multipart/form-data; boundary=\"\"", std::nullopt},
      {"multipart/form-data; boundary=\"ends \"", std::nullopt},
      {"multipart/form-data", std::nullopt},
      {"multipart/mixed; boundary=abc", std::nullopt},
      {"application/json", std::nullopt},
      {"", std::nullopt},
      {"multipart/form-data; boundary=\"unclosed", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(FormDataBoundary(c.content_type), c.boundary) << c.content_type;
}

}  // namespace
}  // namespace kvt::http
