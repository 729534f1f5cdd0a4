#include "answer_line.h"

#include <gtest/gtest.h>

namespace mvx::headless {
namespace {

using json = nlohmann::ordered_json;

// The line as the driver wrote it before: the whole answer as one value, dumped compactly.
std::string as_value_line(const json& id, bool ok, json value) {
  json out = {{"id", id}, {"ok", ok}};
  out[ok ? "result" : "error"] = std::move(value);
  return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

TEST(HeadlessAnswer, ValuesAreWrittenAsTheWholeAnswerWouldBe) {
  const json ids[] = {1, "s", nullptr, json::object({{"k", 1}}), -3.5};
  const json values[] = {nullptr,
                         "Мост работает",
                         json::array({1, 2.5, "x"}),
                         {{"b", 1}, {"a", {{"z", true}}}},
                         std::string("bad \xff utf-8"),
                         "line\nbreak \"quoted\" \\ \u0001"};
  for (const auto& id : ids)
    for (const auto& v : values)
      for (bool ok : {true, false}) {
        SCOPED_TRACE(id.dump() + " " + v.dump(-1, ' ', false, json::error_handler_t::replace));
        EXPECT_EQ(answer_line(id, ok, shell::ReplyBody(v)), as_value_line(id, ok, v));
      }
}

TEST(HeadlessAnswer, ReadyTextGoesOutUnchangedAndStaysOneLine) {
  const std::string rows = R"([{"id":"!a:x","name":"Caf\u00e9","n":1.0}])";  // not as a dump would write it
  EXPECT_EQ(answer_line(7, true, shell::ReplyBody(shell::JsonText{rows})), R"({"id":7,"ok":true,"result":)" + rows + "}");
  // Text that is no compact JSON (a raw line break) is rewritten as its value.
  EXPECT_EQ(answer_line(7, true, shell::ReplyBody(shell::JsonText{"[1,\n 2]"})), R"({"id":7,"ok":true,"result":[1,2]})");
}

}  // namespace
}  // namespace mvx::headless
