#include "http/form_data.h"

#include <algorithm>
#include <utility>

namespace kvt::http {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

struct Parameter {
  std::string name;  // lower case
  std::string value;
};

// "type; a=b; c="d"": the type in lower case and the parameters, quoted strings unescaped
// (RFC 7230 §3.2.6). Nothing when the text is not of that form.
std::optional<std::pair<std::string, std::vector<Parameter>>> splitParameters(
    std::string_view field) {
  std::size_t i = field.find(';');
  std::pair<std::string, std::vector<Parameter>> out;
  out.first = lowered(trimmed(field.substr(0, i)));
  while (i != std::string_view::npos && i < field.size()) {
    ++i;  // past ';'
    while (i < field.size() && (field[i] == ' ' || field[i] == '\t')) ++i;
    if (i == field.size()) break;
    const std::size_t eq = field.find('=', i);
    if (eq == std::string_view::npos) return std::nullopt;
    Parameter p;
    p.name = lowered(trimmed(field.substr(i, eq - i)));
    i = eq + 1;
    while (i < field.size() && (field[i] == ' ' || field[i] == '\t')) ++i;
    if (i < field.size() && field[i] == '"') {
      ++i;
      bool closed = false;
      for (; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 1 < field.size()) {
          p.value += field[++i];
        } else if (field[i] == '"') {
          closed = true;
          ++i;
          break;
        } else {
          p.value += field[i];
        }
      }
      if (!closed) return std::nullopt;
      while (i < field.size() && (field[i] == ' ' || field[i] == '\t')) ++i;
      if (i < field.size() && field[i] != ';') return std::nullopt;
    } else {
      const std::size_t end = field.find(';', i);
      p.value = std::string(trimmed(field.substr(i, end - i)));
      i = end;
    }
    out.second.push_back(std::move(p));
  }
  return out;
}

// Browsers write a quote and line breaks of a file name as %22, %0D and %0A (HTML's form
// encoding); other percent signs are left as they are.
std::string formNameDecoded(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '%' && i + 2 < value.size()) {
      const std::string code = lowered(value.substr(i + 1, 2));
      if (code == "22" || code == "0d" || code == "0a") {
        out += static_cast<char>(hexValue(code[0]) * 16 + hexValue(code[1]));
        i += 2;
        continue;
      }
    }
    out += value[i];
  }
  return out;
}

// RFC 8187 ext-value: UTF-8'lang'percent-encoded. Nothing for another charset or bad escapes.
std::optional<std::string> extValue(std::string_view value) {
  const std::size_t q1 = value.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  const std::size_t q2 = value.find('\'', q1 + 1);
  if (q2 == std::string_view::npos || lowered(value.substr(0, q1)) != "utf-8") return std::nullopt;
  std::string out;
  for (std::size_t i = q2 + 1; i < value.size(); ++i) {
    if (value[i] != '%') {
      out += value[i];
      continue;
    }
    if (i + 2 >= value.size()) return std::nullopt;
    const int hi = hexValue(value[i + 1]), lo = hexValue(value[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

}  // namespace

std::optional<std::string> FormDataBoundary(std::string_view content_type) {
  const auto split = splitParameters(content_type);
  if (!split || split->first != "multipart/form-data") return std::nullopt;
  for (const Parameter& p : split->second) {
    if (p.name != "boundary") continue;
    // RFC 2046 §5.1.1: 1 to 70 characters, not ending in a blank.
    if (p.value.empty() || p.value.size() > 70 || p.value.back() == ' ') return std::nullopt;
    if (p.value.find_first_of("\r\n") != std::string::npos) return std::nullopt;
    return p.value;
  }
  return std::nullopt;
}

FormDataParser::FormDataParser(std::string boundary)
    : delimiter_("\r\n--" + std::move(boundary)),
      // The first delimiter may open the body: read it as if a line end came before.
      pending_("\r\n") {}

void FormDataParser::Feed(std::string_view bytes) {
  if (stage_ == Stage::done || stage_ == Stage::failed) return;
  pending_.append(bytes);
  run();
}

void FormDataParser::run() {
  bool progressed = true;
  while (progressed) {
    switch (stage_) {
      case Stage::preamble:
        progressed = readPreamble();
        break;
      case Stage::after_delimiter:
        progressed = readAfterDelimiter();
        break;
      case Stage::headers:
        progressed = readHeaders();
        break;
      case Stage::body:
        progressed = readBody();
        break;
      case Stage::done:
      case Stage::failed:
        pending_ = {};
        return;
    }
  }
}

bool FormDataParser::readPreamble() {
  const std::size_t at = pending_.find(delimiter_);
  if (at == std::string::npos) {
    // Only a tail that may begin a delimiter is kept.
    const std::size_t keep = std::min(pending_.size(), delimiter_.size() - 1);
    pending_.erase(0, pending_.size() - keep);
    return false;
  }
  pending_.erase(0, at + delimiter_.size());
  stage_ = Stage::after_delimiter;
  return true;
}

bool FormDataParser::readAfterDelimiter() {
  if (pending_.size() < 2) return false;
  if (pending_.compare(0, 2, "--") == 0) {
    stage_ = Stage::done;
    return true;
  }
  // RFC 2046 §5.1.1: blanks may follow a delimiter before its line end.
  const std::size_t end = pending_.find("\r\n");
  const std::size_t blanks = pending_.find_first_not_of(" \t");
  if (end == std::string::npos) {
    if ((blanks != std::string::npos && pending_[blanks] != '\r') || pending_.size() > 1000)
      fail("bad delimiter line");
    return stage_ == Stage::failed;
  }
  if (blanks != end) {
    fail("bad delimiter line");
    return true;
  }
  if (parts_.size() == kMaxParts) {
    fail("more than " + std::to_string(kMaxParts) + " parts");
    return true;
  }
  pending_.erase(0, end + 2);
  parts_.emplace_back();
  stage_ = Stage::headers;
  return true;
}

bool FormDataParser::readHeaders() {
  std::size_t end;
  if (pending_.compare(0, 2, "\r\n") == 0) {
    end = 0;  // no header lines at all
  } else {
    end = pending_.find("\r\n\r\n");
    if (end == std::string::npos) {
      if (pending_.size() > kMaxHeaderBytes) fail("part header too large");
      return stage_ == Stage::failed;
    }
    end += 2;  // the last line's end
  }
  if (end > kMaxHeaderBytes) {
    fail("part header too large");
    return true;
  }
  // Header lines, continuation lines joined to the one before (RFC 5322 §2.2.3).
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < end) {
    const std::size_t eol = pending_.find("\r\n", pos);
    std::string line = pending_.substr(pos, eol - pos);
    pos = eol + 2;
    if (!lines.empty() && !line.empty() && (line[0] == ' ' || line[0] == '\t')) {
      lines.back() += line;
    } else {
      lines.push_back(std::move(line));
    }
  }
  pending_.erase(0, end + 2);

  FormPart& part = parts_.back();
  bool named = false;
  for (const std::string& line : lines) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) {
      fail("bad part header line");
      return true;
    }
    const std::string field = lowered(trimmed(std::string_view(line).substr(0, colon)));
    const std::string_view value = trimmed(std::string_view(line).substr(colon + 1));
    if (field == "content-type") {
      part.content_type = std::string(value);
    } else if (field == "content-disposition") {
      const auto split = splitParameters(value);
      if (!split || split->first != "form-data") {
        fail("bad Content-Disposition");
        return true;
      }
      std::optional<std::string> extended;
      for (const Parameter& p : split->second) {
        if (p.name == "name") {
          part.name = formNameDecoded(p.value);
          named = true;
        } else if (p.name == "filename") {
          part.filename = formNameDecoded(p.value);
        } else if (p.name == "filename*") {
          extended = extValue(p.value);
        }
      }
      if (extended) part.filename = std::move(extended);
    }
  }
  if (!named) {
    fail("part without a name");
    return true;
  }
  stage_ = Stage::body;
  return true;
}

bool FormDataParser::readBody() {
  FormPart& part = parts_.back();
  const std::size_t at = pending_.find(delimiter_);
  if (at == std::string::npos) {
    const std::size_t keep = std::min(pending_.size(), delimiter_.size() - 1);
    part.value.append(pending_, 0, pending_.size() - keep);
    pending_.erase(0, pending_.size() - keep);
    return false;
  }
  part.value.append(pending_, 0, at);
  pending_.erase(0, at + delimiter_.size());
  stage_ = Stage::after_delimiter;
  return true;
}

void FormDataParser::fail(std::string why) {
  stage_ = Stage::failed;
  error_ = std::move(why);
}

Result<std::vector<FormPart>> FormDataParser::Finish() {
  if (stage_ != Stage::done && stage_ != Stage::failed) fail("the closing delimiter is missing");
  if (stage_ == Stage::failed) return Error::Wrap("invalid form data", Error(error_));
  return std::move(parts_);
}

Result<std::vector<FormPart>> ParseFormData(std::string_view body, std::string_view boundary) {
  FormDataParser parser{std::string(boundary)};
  parser.Feed(body);
  return parser.Finish();
}

}  // namespace kvt::http
