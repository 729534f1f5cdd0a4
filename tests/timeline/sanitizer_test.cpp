// The HTML sanitiser over hostile and ordinary bodies: what comes out may be put into the page
// as it is.
#include <gtest/gtest.h>

#include "timeline/html_sanitizer.h"

namespace mvx::timeline {
namespace {

// One body and the exact string expected for it. The comparison is byte for byte, so quoting,
// entities and attribute order in the output matter as well.
struct Case {
  const char* name;
  std::string in;
  std::string out;
};

// The table shows three outcomes. Some elements go with all they hold, as script, style, iframe,
// form and svg do; an unknown one such as marquee goes but leaves its text; an allowed one stays
// and loses only the attributes that were refused, so an image with a web address ends as a bare
// <img>.
TEST(HtmlSanitizer, HostileAndOrdinaryBodies) {
  // Links are judged by the decoded value: "&#106;avascript:" and " JaVa\tScript:" both count as
  // javascript, so the href goes while the link text stays. Comments are dropped except the mail
  // card marker, which must come through unchanged.
  const std::vector<Case> cases = {
      {"plain text", "привет", "привет"},
      {"allowed formatting", "<b>a</b><i>b</i><code class=\"language-cpp\">c</code>",
       "<b>a</b><i>b</i><code class=\"language-cpp\">c</code>"},
      {"script dropped with content", "a<script>alert(1)</script>b", "ab"},
      {"upper-case script", "<SCRIPT>alert(1)</SCRIPT>x", "x"},
      {"event handler", "<b onclick=\"alert(1)\">x</b>", "<b>x</b>"},
      {"javascript link", "<a href=\"javascript:alert(1)\">x</a>", "<a>x</a>"},
      {"javascript link with blanks and case", "<a href=\" JaVa\tScript:alert(1)\">x</a>", "<a>x</a>"},
      {"entity-encoded javascript", "<a href=\"&#106;avascript:alert(1)\">x</a>", "<a>x</a>"},
      {"data link", "<a href=\"data:text/html,<script>1</script>\">x</a>", "<a>x</a>"},
      {"https link kept", "<a href=\"https://ex.org/?a=1&amp;b=2\" target=\"_blank\">x</a>",
       "<a href=\"https://ex.org/?a=1&amp;b=2\" target=\"_blank\">x</a>"},
      {"other target dropped", "<a href=\"https://e.org\" target=\"_top\">x</a>", "<a href=\"https://e.org\">x</a>"},
      {"image from the web", "<img src=\"https://evil.example/t.png\">", "<img>"},
      {"image data url", "<img src=\"data:image/png;base64,AAAA\">", "<img>"},
      {"image mxc kept", "<img src=\"mxc://hs/abc\" width=\"10\" onerror=\"x()\">", "<img src=\"mxc://hs/abc\" width=\"10\">"},
      {"iframe", "<iframe src=\"https://e.org\"></iframe>t", "t"},
      {"form and inputs", "<form action=\"https://e.org\"><input name=\"p\"><button>go</button></form>t", "t"},
      {"style element", "<style>body{background:url(javascript:1)}</style>t", "t"},
      {"style attribute", "<span style=\"background:url(https://e.org/x)\">t</span>", "<span>t</span>"},
      {"svg with script", "<svg><script>alert(1)</script></svg>t", "t"},
      {"object and embed", "t<object data=\"x.swf\">o</object><embed src=\"x\">", "t"},
      {"unknown element unwrapped", "<marquee>t</marquee>", "t"},
      {"colour kept only as hex", "<font color=\"#ff0000\" data-mx-color=\"red\">t</font>", "<font color=\"#ff0000\">t</font>"},
      {"span data attributes", "<span data-mx-spoiler=\"s\" data-mx-bg-color=\"#00ff00\">t</span>",
       "<span data-mx-spoiler=\"s\" data-mx-bg-color=\"#00ff00\">t</span>"},
      {"escaped text stays text", "&lt;script&gt;alert(1)&lt;/script&gt;", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"attribute breaking quotes", "<a href=\"https://e.org/&quot;onmouseover=&quot;x\">t</a>",
       "<a href=\"https://e.org/&quot;onmouseover=&quot;x\">t</a>"},
      {"unclosed tag", "<b>bold", "<b>bold</b>"},
      {"comment dropped", "a<!-- <script>x</script> -->b", "ab"},
      {"mail card comment kept", "<p>m</p><!--morvex_mail_card:{\"id\":1}-->", "<p>m</p><!--morvex_mail_card:{\"id\":1}-->"},
      {"mx-reply kept", "<mx-reply><blockquote>q</blockquote></mx-reply>a", "<mx-reply><blockquote>q</blockquote></mx-reply>a"},
      {"meta refresh", "<meta http-equiv=\"refresh\" content=\"0;url=javascript:1\">t", "t"},
      {"base href", "<base href=\"https://evil/\">t", "t"},
      {"ordered list start", "<ol start=\"3\" type=\"a\"><li>x</li></ol>", "<ol start=\"3\"><li>x</li></ol>"},
      {"nested table", "<table><tr><td>1</td></tr></table>", "<table><tr><td>1</td></tr></table>"},
      {"mailto link", "<a href=\"mailto:a@b.c\">m</a>", "<a href=\"mailto:a@b.c\">m</a>"},
      {"empty", "", ""},
  };
  // EXPECT lets the remaining cases run after a failure, and the printed name tells which one
  // broke.
  for (const auto& c : cases) EXPECT_EQ(sanitize_html(c.in), c.out) << c.name;
}

TEST(HtmlSanitizer, DeepNestingEndsUnwrapped) {
  std::string html;
  for (int i = 0; i < 150; ++i) html += "<div>";
  html += "x";
  std::string out = sanitize_html(html);
  EXPECT_NE(out.find('x'), std::string::npos);
  // Each kept div writes two "<", one to open and one to close. A hundred levels give 200, plus 2
  // to spare; keeping all 150 would give 300 and fail.
  EXPECT_LE(std::count(out.begin(), out.end(), '<'), 2 * 100 + 2);
  // Past the parser's own depth limit nothing comes out, and the next body is read normally.
  std::string deeper;
  for (int i = 0; i < 400; ++i) deeper += "<div>";
  deeper += "<script>x</script>";
  // An empty result passes this check too, so it proves only that the script did not get through.
  EXPECT_EQ(sanitize_html(deeper).find("script"), std::string::npos);
  // A body given up halfway must leave nothing behind that affects the next call.
  EXPECT_EQ(sanitize_html("<b>x</b>"), "<b>x</b>");
}

}  // namespace
}  // namespace mvx::timeline
