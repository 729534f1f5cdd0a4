#include <gtest/gtest.h>

#include "platform/http/error_text.h"
#include "platform/http/http.h"

namespace mvx::http {
namespace {

TEST(FormEncodeTest, EncodesPerFormRules) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> fields;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{}, ""},
      {{{"a", ""}}, "a="},
      {{{"a", "1"}, {"b", "2"}}, "a=1&b=2"},
      {{{"k y", "v a+l"}}, "k+y=v+a%2Bl"},
      {{{"keep", "AZaz09*-._"}}, "keep=AZaz09*-._"},
      {{{"esc", "~!&=/?#%\n"}}, "esc=%7E%21%26%3D%2F%3F%23%25%0A"},
      {{{"ё", "\xff"}}, "%D1%91=%FF"},
  };
  for (const auto& c : cases) EXPECT_EQ(form_encode(c.fields), c.expected);
}

TEST(ErrorTextTest, DisplayUrlDropsCredentialsQueryAndFragment) {
  EXPECT_EQ(detail::display_url("https://user:pw@example.org:8448/_matrix/x?access_token=t#f"),
            "https://example.org:8448/_matrix/x");
  EXPECT_EQ(detail::display_url("http://h"), "http://h/");
  EXPECT_EQ(detail::display_url("not a url"), "invalid URL");
}

TEST(ErrorTextTest, OneLineFoldsSpaceCutsOnCharacterBoundariesAndRepairsUtf8) {
  EXPECT_EQ(detail::one_line("  a \n\t b  ", 100), "a b");
  EXPECT_EQ(detail::one_line("ab\xff", 100), "ab\xEF\xBF\xBD");
  EXPECT_EQ(detail::one_line("\xC3\x28", 100), "\xEF\xBF\xBD(");
  // "ё" is two bytes: a cap of 3 keeps one whole letter, never half of the second.
  EXPECT_EQ(detail::one_line("ёё", 3), "ё…");
  EXPECT_EQ(detail::one_line("abc", 3), "abc");
}

TEST(ResponseTest, JsonParseErrorDoesNotQuoteTheBody) {
  Response r;
  r.body = "{\"a\": secret-value";
  auto j = r.json();
  ASSERT_FALSE(j.ok());
  EXPECT_EQ(j.error().kind, ErrorKind::Parse);
  ASSERT_TRUE(j.error().cause);
  EXPECT_EQ(j.error().cause->message.find("secret"), std::string::npos) << j.error().cause->message;
}

}  // namespace
}  // namespace mvx::http
