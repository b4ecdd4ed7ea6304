#include "mail/mime/html_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kvt::mail {
namespace {

TEST(HTMLToText, ReadsAsABrowserShowsIt) {
  struct Case {
    std::string html;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"plain words", "plain words\n"},
      {"  many   blanks\n and\tlines  ", "many blanks and lines\n"},
      {"<p>one</p><p>two</p>", "one\n\ntwo\n"},
      {"<div>a</div><div>b</div>c", "a\nb\nc\n"},
      {"a<br>b<br/><br />c", "a\nb\n\nc\n"},
      {"<h1>Title</h1>text", "Title\n\ntext\n"},
      {"<p>x</p><br><br><br><br><p>y</p>", "x\n\ny\n"},
      {"<script>alert('<p>no</p>')</script>shown", "shown\n"},
      {"<STYLE type=text/css>p { color: red }</STYLE>shown", "shown\n"},
      {"<html><head><title>T</title><meta charset=utf-8></head><body>B</body></html>", "B\n"},
      {"a<!-- <p>hidden</p> -->b", "ab\n"},
      {"<!DOCTYPE html><p>x</p>", "x\n"},
      {"<a href=\"https://example.org/x?a=1&amp;b=2\">the site</a>",
       "the site (https://example.org/x?a=1&b=2)\n"},
      {"<a href='https://example.org'>https://example.org</a>", "https://example.org\n"},
      {"<a href=\"mailto:me@example.org\">me@example.org</a>", "me@example.org\n"},
      {"<a href=\"#top\">Top</a> <a>none</a>", "Top none\n"},
      {"<a href=\"javascript:void(0)\">click</a>", "click\n"},
      {"&lt;b&gt; &amp; &quot;q&quot; &#39;s&#x27; caf&eacute; &#233; &euro;",
       "<b> & \"q\" 's' caf\xC3\xA9 \xC3\xA9 \xE2\x82\xAC\n"},
      {"&unknown; &amp &#xZZ; & alone", "&unknown; &amp &#xZZ; & alone\n"},
      {"&#0; &#xD800; &#99999999;", "\xEF\xBF\xBD \xEF\xBF\xBD \xEF\xBF\xBD\n"},
      {"<ul><li>one</li><li>two</li></ul>", "- one\n- two\n"},
      {"<ol><li>first<li>second</ol>", "1. first\n2. second\n"},
      {"<ul><li>a<ul><li>b</li></ul></li></ul>", "- a\n  - b\n"},
      {"<pre>  keep\n    this</pre>after", "  keep\n    this\n\nafter\n"},
      {"<table><tr><td>a</td><td>b</td></tr><tr><td>c</td></tr></table>", "a b\nc\n"},
      {"1 < 2, x<3 and <> stay", "1 < 2, x<3 and <> stay\n"},
      {"<img src=x alt=\"Logo\"> text", "Logo text\n"},
      {"<p>unclosed <b>bold", "unclosed bold\n"},
      {"<script>never closed", ""},
      {"<p>a</p><pre>  </pre><h1>b</h1>", "a\n\nb\n"},
      {"<pre>  \n\nx  </pre>", "x\n"},
      {"<pre>x\n   </pre>", "x\n"},
      {"<a href=\"x\"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(HTMLToText(c.html), c.want) << c.html;
}

}  // namespace
}  // namespace kvt::mail
