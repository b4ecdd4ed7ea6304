/*
 * Turns an HTML body into plain text in one forward pass, without building a tree. HTMLToText cuts
 * the input at each '<': the text before it is decoded and handed to a TextWriter, then readTag
 * parses the tag, whose name decides on line breaks, list markers, link addresses or skipping.
 * TextWriter holds breaks and blanks back as pending state until the next character arrives, which
 * is how white space collapses. References are decoded after the cut, so an escaped '<' stays text
 * and cannot open a tag.
 */
#include "mail/mime/html_text.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

namespace kvt::mail {

namespace {

// ASCII only and independent of the locale, so the bytes of UTF-8 sequences pass through
// unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Only text is lowered, so prefix must already be lower case. The offset must not exceed
// text.size(), or the unsigned subtraction wraps and the length check passes.
bool startsWithNoCase(std::string_view text, std::size_t at, std::string_view prefix) {
  if (text.size() - at < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (lower(text[at + i]) != prefix[i]) return false;
  return true;
}

// Zero, surrogates and values above 0x10FFFF become U+FFFD, so a numeric reference cannot put a
// NUL or malformed UTF-8 into the text. 0xE9 takes the two-byte form: 0xC0 | 3 and 0x80 | 0x29
// give C3 A9.
void appendUTF8(std::string& out, char32_t cp) {
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Names match by exact case, since auml and Auml are different letters.
struct NamedEntity {
  std::string_view name;
  char32_t cp;
};

// The references mail bodies use in practice; others stay as written.
constexpr NamedEntity kEntities[] = {
    {"amp", '&'},       {"lt", '<'},         {"gt", '>'},        {"quot", '"'},
    {"apos", '\''},     {"nbsp", 0xA0},      {"copy", 0xA9},     {"reg", 0xAE},
    {"trade", 0x2122},  {"hellip", 0x2026},  {"mdash", 0x2014},  {"ndash", 0x2013},
    {"lsquo", 0x2018},  {"rsquo", 0x2019},   {"ldquo", 0x201C},  {"rdquo", 0x201D},
    {"laquo", 0xAB},    {"raquo", 0xBB},     {"bull", 0x2022},   {"middot", 0xB7},
    {"euro", 0x20AC},   {"pound", 0xA3},     {"yen", 0xA5},      {"cent", 0xA2},
    {"deg", 0xB0},      {"times", 0xD7},     {"divide", 0xF7},   {"shy", 0xAD},
    {"zwnj", 0x200C},   {"zwj", 0x200D},     {"auml", 0xE4},     {"ouml", 0xF6},
    {"uuml", 0xFC},     {"Auml", 0xC4},      {"Ouml", 0xD6},     {"Uuml", 0xDC},
    {"szlig", 0xDF},    {"eacute", 0xE9},    {"egrave", 0xE8},   {"agrave", 0xE0},
    {"ccedil", 0xE7},   {"ntilde", 0xF1},
};

// Text with its character references decoded ("&amp;", "&#233;", "&#xE9;").
std::string decodeEntities(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '&') {
      out += text[i];
      continue;
    }
    const std::size_t semi = text.find(';', i + 1);
    // At most 11 characters may stand between '&' and ';'. With a semicolon farther off, or none,
    // the '&' is plain text.
    if (semi == std::string_view::npos || semi - i > 12) {
      out += '&';
      continue;
    }
    const std::string_view ref = text.substr(i + 1, semi - i - 1);
    std::optional<char32_t> cp;
    if (ref.size() > 1 && ref[0] == '#') {
      const bool hex = ref[1] == 'x' || ref[1] == 'X';
      const std::string_view digits = ref.substr(hex ? 2 : 1);
      std::uint32_t value = 0;
      bool valid = !digits.empty();
      for (char c : digits) {
        int d = c >= '0' && c <= '9'            ? c - '0'
                : hex && lower(c) >= 'a' && lower(c) <= 'f' ? lower(c) - 'a' + 10
                                                            : -1;
        if (d < 0) {
          valid = false;
          break;
        }
        // The cap keeps a long run of digits from wrapping round to a valid code point. Once at
        // 0x110000 the value stays there, and appendUTF8 turns it into U+FFFD.
        value = std::min<std::uint32_t>(value * (hex ? 16 : 10) + d, 0x110000);
      }
      if (valid) cp = value;
    } else {
      for (const NamedEntity& e : kEntities)
        if (e.name == ref) cp = e.cp;
    }
    // Only the '&' goes out and the scan resumes right after it, so a reference inside the
    // rejected span is still found: "&x&lt;" gives "&x<".
    if (!cp) {
      out += '&';
      continue;
    }
    appendUTF8(out, *cp);
    // Resuming after the semicolon means that decoded text is not decoded again: "&amp;lt;" gives
    // "&lt;".
    i = semi;
  }
  return out;
}

// readTag appends to name and only ever sets closing to true, so each call needs a fresh Tag.
struct Tag {
  std::string name;  // lower case
  bool closing = false;
  std::string href;  // decoded; only read for a
  std::string alt;   // decoded; only read for img
};

// Parses the tag that starts at html[at] ('<'); returns the offset after its '>' (or the end).
std::size_t readTag(std::string_view html, std::size_t at, Tag& tag) {
  std::size_t i = at + 1;
  if (i < html.size() && html[i] == '/') {
    tag.closing = true;
    ++i;
  }
  while (i < html.size() && (isAlpha(html[i]) || (html[i] >= '0' && html[i] <= '9')))
    tag.name += lower(html[i++]);
  while (i < html.size() && html[i] != '>') {
    if (isSpace(html[i]) || html[i] == '/') {
      ++i;
      continue;
    }
    std::string name;
    while (i < html.size() && !isSpace(html[i]) && html[i] != '=' && html[i] != '>')
      name += lower(html[i++]);
    while (i < html.size() && isSpace(html[i])) ++i;
    // An attribute without a value: i already stands at the next attribute, at '>' or at the end.
    if (i >= html.size() || html[i] != '=') continue;
    ++i;
    while (i < html.size() && isSpace(html[i])) ++i;
    std::string_view value;
    if (i < html.size() && (html[i] == '"' || html[i] == '\'')) {
      // A '>' inside quotes does not end the tag. Without a closing quote the value, and the tag
      // with it, runs to the end of the input.
      const std::size_t end = html.find(html[i], i + 1);
      const std::size_t stop = end == std::string_view::npos ? html.size() : end;
      value = html.substr(i + 1, stop - i - 1);
      i = std::min(html.size(), stop + 1);
    } else {
      // A slash does not end an unquoted value, since addresses contain slashes.
      const std::size_t start = i;
      while (i < html.size() && !isSpace(html[i]) && html[i] != '>') ++i;
      value = html.substr(start, i - start);
    }
    if (name == "href") tag.href = decodeEntities(value);
    if (name == "alt") tag.alt = decodeEntities(value);
  }
  return std::min(html.size(), i + 1);
}

// Collects text as a browser lays it out, one pending line break or blank at a time, so that
// nothing trails a line and nothing leads or ends the text.
class TextWriter {
 public:
  void Text(std::string_view text, bool preformatted) {
    for (char c : text) {
      if (preformatted) {
        if (c == '\r') continue;
        if (c == '\n') {
          LineBreak();
          continue;
        }
        put(c);
      } else if (isSpace(c)) {
        // No blank is due at the start of the text, of a line, or after a blank already written,
        // such as the one that ends a list marker.
        space_ = !out_.empty() && out_.back() != '\n' && out_.back() != ' ';
      } else {
        put(c);
      }
    }
  }
  // A block starts or ends here: at least `lines` line ends before the next text (2: a blank).
  void Block(int lines) {
    // The larger request wins rather than the sum, so one paragraph's end followed by another's
    // start still asks for 2 line ends, not 4.
    breaks_ = std::max(breaks_, lines);
    space_ = false;
  }
  // <br>: one more line end each time, a blank line at most.
  void LineBreak() {
    breaks_ = std::min(breaks_ + 1, 2);
    space_ = false;
  }
  void Space() { space_ = !out_.empty() && out_.back() != '\n' && out_.back() != ' '; }
  std::size_t Size() const { return out_.size(); }
  // The view points into out_ and must be used before the next write. The clamp is needed because
  // put() strips trailing blanks, which can leave out_ shorter than at the mark.
  std::string_view Since(std::size_t mark) const {
    return std::string_view(out_).substr(std::min(mark, out_.size()));
  }
  // Breaks and blanks still pending are simply never written; the loop removes blanks that
  // preformatted text did write. The text is moved out, so this is the last call on a writer.
  std::string Finish() {
    while (!out_.empty() && (out_.back() == ' ' || out_.back() == '\n')) out_.pop_back();
    return std::move(out_);
  }

 private:
  // The one place that adds to out_. A pending break outranks a pending blank, and both are
  // settled before the character goes out.
  void put(char c) {
    if (breaks_ > 0) {
      // Trailing blanks of the line just ended go, then the line ends (none before the text).
      while (!out_.empty() && out_.back() == ' ') out_.pop_back();
      // Line ends already there (a preformatted line of blanks may have been one) count.
      int have = 0;
      while (have < 2 && out_.size() > static_cast<std::size_t>(have) &&
             out_[out_.size() - 1 - have] == '\n')
        ++have;
      // Only the missing line ends are added: with one already there and two pending, one more is
      // written.
      if (!out_.empty())
        for (int k = have; k < breaks_; ++k) out_ += '\n';
    } else if (space_) {
      out_ += ' ';
    }
    breaks_ = 0;
    space_ = false;
    out_ += c;
  }

  std::string out_;
  // Line ends owed before the next character, from 0 to 2.
  int breaks_ = 0;
  bool space_ = false;
};

// Line ends wanted at both the start and the end tag of a block: 2 leaves a blank line, 1 just
// ends the line, and 0 means inline or unknown. Names must be lower case, as readTag gives them.
int blockLines(std::string_view name) {
  static constexpr std::string_view paragraphs[] = {"p",  "h1", "h2", "h3",         "h4",  "h5",
                                                    "h6", "ul", "ol", "blockquote", "pre", "table",
                                                    "dl", "hr", "figure"};
  static constexpr std::string_view lines[] = {
      "div",    "li",      "tr",   "dt",      "dd",     "section", "article", "header",
      "footer", "aside",   "nav",  "main",    "center", "address", "form",    "fieldset",
      "tbody",  "thead",   "tfoot", "caption", "details", "summary", "figcaption", "body",
      "html",   "menu",    "dir"};
  if (std::find(std::begin(paragraphs), std::end(paragraphs), name) != std::end(paragraphs))
    return 2;
  if (std::find(std::begin(lines), std::end(lines), name) != std::end(lines)) return 1;
  return 0;
}

// A link's address is worth showing beside its text unless it says nothing more.
bool showsAddress(std::string_view href, std::string_view text) {
  if (href.empty() || href[0] == '#' || startsWithNoCase(href, 0, "javascript:")) return false;
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  // The match is exact, so text that leaves out the scheme of a web address still gets the address
  // beside it. Only mailto: is discounted, by its 7 characters.
  if (text == href) return false;
  if (startsWithNoCase(href, 0, "mailto:") && text == href.substr(7)) return false;
  return true;
}

}  // namespace

std::string HTMLToText(std::string_view html) {
  TextWriter w;
  struct List {
    bool ordered = false;
    int next = 1;
  };
  // Open lists, innermost last; the depth sets the indent and the last entry the numbering.
  std::vector<List> lists;
  // Empty while no link is open, so a stray end tag adds nothing.
  std::optional<std::string> href;  // the open link's address
  std::size_t linkMark = 0;
  int pre = 0;
  bool inHead = false;

  std::size_t i = 0;
  while (i < html.size()) {
    const std::size_t lt = html.find('<', i);
    const std::size_t textEnd = lt == std::string_view::npos ? html.size() : lt;
    // A decoded nbsp is the bytes C2 A0, which isSpace does not match, so it survives collapsing.
    if (!inHead && textEnd > i) w.Text(decodeEntities(html.substr(i, textEnd - i)), pre > 0);
    if (lt == std::string_view::npos) break;
    i = lt;
    // Tested before the general '!' case, because a comment may contain '>' and ends only at its
    // own marker.
    if (html.substr(i, 4) == "<!--") {
      const std::size_t end = html.find("-->", i + 4);
      i = end == std::string_view::npos ? html.size() : end + 3;
      continue;
    }
    const char next = i + 1 < html.size() ? html[i + 1] : '\0';
    if (next == '!' || next == '?') {
      const std::size_t end = html.find('>', i);
      i = end == std::string_view::npos ? html.size() : end + 1;
      continue;
    }
    const bool tagLike =
        isAlpha(next) || (next == '/' && i + 2 < html.size() && isAlpha(html[i + 2]));
    // A '<' as in "a < b" or "<3" is text; stepping one character lets what follows be read
    // normally.
    if (!tagLike) {
      if (!inHead) w.Text("<", pre > 0);
      ++i;
      continue;
    }
    Tag tag;
    i = readTag(html, i, tag);
    const std::string& name = tag.name;

    // Raw text elements: nothing inside them is shown.
    if (!tag.closing && (name == "script" || name == "style" || name == "title")) {
      // Other end tags, such as those in script strings, are stepped over until one begins with
      // this element's name. This comes before the head check, so that markup quoted in a script
      // cannot end the head early.
      std::size_t end = i;
      while (true) {
        end = html.find("</", end);
        if (end == std::string_view::npos || startsWithNoCase(html, end + 2, name)) break;
        end += 2;
      }
      // An element that is never closed swallows the rest of the input; the text gathered so far
      // is kept.
      if (end == std::string_view::npos) break;
      const std::size_t close = html.find('>', end);
      i = close == std::string_view::npos ? html.size() : close + 1;
      continue;
    }
    if (name == "head") {
      inHead = !tag.closing;
      continue;
    }
    // The end tag of head may be omitted, so body ends it too.
    if (name == "body") inHead = false;
    if (inHead) continue;

    if (name == "br") {
      w.LineBreak();
    } else if (name == "a") {
      if (!tag.closing) {
        href = tag.href;
        linkMark = w.Size();
      } else if (href) {
        // The link's text can begin with a break or blank that was pending at the mark, which
        // showsAddress trims. A link to /faq around "Help" reads "Help (/faq)".
        if (showsAddress(*href, w.Since(linkMark))) w.Text(" (" + *href + ")", pre > 0);
        href.reset();
      }
    } else if (name == "img") {
      if (!tag.alt.empty()) w.Text(tag.alt, false);
    } else if (name == "td" || name == "th") {
      if (!tag.closing) w.Space();
    } else {
      // Counted so that nested pre elements work, and held at 0 so that a stray end tag cannot
      // disturb a later pre.
      if (name == "pre") pre = std::max(0, pre + (tag.closing ? -1 : 1));
      if (name == "ul" || name == "ol") {
        if (!tag.closing) {
          // Pushed before the Block call below, so an opening list counts itself in lists.size().
          lists.push_back({name == "ol", 1});
        } else if (!lists.empty()) {
          lists.pop_back();
        }
      }
      const int lines = blockLines(name);
      // A nested list continues its item's lines rather than opening a paragraph.
      if (lines > 0) w.Block((name == "ul" || name == "ol") && lists.size() > 1 ? 1 : lines);
      if (name == "li" && !tag.closing) {
        // Two blanks for each level below the first, so an item at the third level is indented by
        // 4. An item outside any list gets a plain dash.
        std::string marker(2 * (lists.empty() ? 0 : lists.size() - 1), ' ');
        if (!lists.empty() && lists.back().ordered) {
          marker += std::to_string(lists.back().next++) + ". ";
        } else {
          marker += "- ";
        }
        // The indent counts even at a line start, so it goes out as preformatted text.
        w.Text(marker, true);
      }
    }
  }
  std::string text = w.Finish();
  // Input without visible text gives an empty string, not a lone line end.
  if (!text.empty()) text += '\n';
  return text;
}

}  // namespace kvt::mail
