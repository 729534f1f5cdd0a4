#include "app/json_string_text.h"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "app/utf8.h"

namespace mvx::app {
namespace {

// What the reply path writes for the body as a string value.
std::string as_value_text(const std::string& bytes) {
  using J = nlohmann::ordered_json;
  return J(utf8::lossy(bytes)).dump(-1, ' ', false, J::error_handler_t::replace);
}

TEST(JsonStringText, WritesTheSameTextAsTheStringValue) {
  std::string every_byte;
  for (int i = 0; i < 256; ++i) every_byte += static_cast<char>(i);
  std::string pattern;  // every byte in every position around escapes and multi-byte letters
  for (int i = 0; i < 200000; ++i) pattern += static_cast<char>((i * 7919) % 256);
  const std::string cases[] = {
      "",
      "plain",
      R"({"subject":"Отчёт","html":"<p class=\"x\">a\\b</p>"})",
      "\b\f\n\r\t\x01\x1F\x7F \"\\/",
      std::string("nul\0inside", 10),
      "ё ← \xF0\x9F\x98\x80 \xE2\x80\xA8",  // U+2028 stays as it is
      "caf\xE9 \xC0\xAF \xED\xA0\x80 \xF4\x90\x80\x80 \xE2\x86",  // invalid sequences, one at the end
      every_byte,
      pattern,
  };
  for (const auto& bytes : cases)
    EXPECT_EQ(json_string_text(bytes), as_value_text(bytes)) << testing::PrintToString(bytes.substr(0, 64));
}

}  // namespace
}  // namespace mvx::app
