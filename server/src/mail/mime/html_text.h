#pragma once
// The plain-text version of an HTML mail body, sent beside it in multipart/alternative for
// readers that do not show HTML. Pure.
#include <string>
#include <string_view>

namespace kvt::mail {

// Script, style and head content and comments are dropped; block elements (p, div, br, li,
// headings, table rows...) become line breaks, list items start with "- "; a link reads
// "text (url)" unless its text is the address itself; character references are decoded; white
// space collapses as a browser shows it, except inside pre. Lines end with "\n"; no more than
// one blank line in a row; no leading or trailing blank lines.
std::string HTMLToText(std::string_view html);

}  // namespace kvt::mail
