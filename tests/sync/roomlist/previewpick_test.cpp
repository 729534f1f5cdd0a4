#include <gtest/gtest.h>

#include "sync/previewpick.h"

namespace mvx::sync::previewpick {
namespace {

Json msg(const std::string& id, const std::string& sender, const std::string& body, int64_t ts = 10) {
  return {{"type", "m.room.message"}, {"event_id", id}, {"sender", sender}, {"origin_server_ts", ts},
          {"content", {{"msgtype", "m.text"}, {"body", body}}}};
}

Json edit(const std::string& id, const std::string& sender, const std::string& target,
          std::optional<std::string> body, int64_t ts = 20, const std::string& type = "m.room.message") {
  Json content = {{"m.relates_to", {{"rel_type", "m.replace"}, {"event_id", target}}}, {"body", "* x"}};
  if (body) content["m.new_content"] = {{"msgtype", "m.text"}, {"body", *body}};
  return {{"type", type}, {"event_id", id}, {"sender", sender}, {"origin_server_ts", ts}, {"content", content}};
}

TEST(PreviewPick, EventTsReadsSigned64Only) {
  EXPECT_EQ(event_ts(Json{{"origin_server_ts", 5}}), 5);
  EXPECT_EQ(event_ts(Json{{"origin_server_ts", -5}}), -5);
  EXPECT_EQ(event_ts(Json{{"origin_server_ts", 1.5}}), 0);
  EXPECT_EQ(event_ts(Json{{"origin_server_ts", 18446744073709551615ULL}}), 0);
  EXPECT_EQ(event_ts(Json{{"origin_server_ts", "5"}}), 0);
  EXPECT_EQ(event_ts(Json::object()), 0);
}

TEST(PreviewPick, ReplaceTarget) {
  EXPECT_EQ(replace_target(edit("$e", "@a:x", "$m", "new")), "$m");
  EXPECT_EQ(replace_target(edit("$e", "@a:x", "", "new")), std::nullopt);
  Json thread = {{"content", {{"m.relates_to", {{"rel_type", "m.thread"}, {"event_id", "$m"}}}}}};
  EXPECT_EQ(replace_target(thread), std::nullopt);
  Json bad = {{"content", {{"m.relates_to", {{"rel_type", "m.replace"}, {"event_id", 5}}}}}};
  EXPECT_EQ(replace_target(bad), std::nullopt);
  EXPECT_EQ(replace_target(msg("$m", "@a:x", "hi")), std::nullopt);
}

TEST(PreviewPick, NewestEditWinsEvenWithoutBody) {
  PendingEdits p;
  p.note(edit("$e2", "@a:x", "$m", std::nullopt, 30, "m.room.encrypted"));  // newer, unusable
  p.note(edit("$e1", "@a:x", "$m", "older text", 20));
  ASSERT_EQ(p.order.size(), 1u);
  EXPECT_EQ(p.edits.at("$m").event_id, "$e2");
  EXPECT_EQ(p.body_for(msg("$m", "@a:x", "original")), std::nullopt);
  EXPECT_EQ(p.fallback_event(), std::nullopt);
}

TEST(PreviewPick, BodyForOnlyFromTheAuthor) {
  PendingEdits p;
  p.note(edit("$e1", "@b:x", "$m", "hijacked"));
  EXPECT_EQ(p.body_for(msg("$m", "@a:x", "original")), std::nullopt);
  p.note(edit("$e2", "@a:x", "$n", "fixed"));
  EXPECT_EQ(p.body_for(msg("$n", "@a:x", "typo")), "fixed");
  EXPECT_EQ(p.body_for(Json{{"event_id", "$n"}}), std::nullopt);  // no sender
  // The fallback does not compare senders.
  auto fb = p.fallback_event();
  ASSERT_TRUE(fb);
  EXPECT_EQ((*fb)["event_id"], "$e1");
  EXPECT_EQ((*fb)["sender"], "@b:x");
}

TEST(PreviewPick, FallbackSkipsGoneAndPicksFirstNoted) {
  PendingEdits p;
  p.note(edit("$e3", "@a:x", "$m3", "three", 300));
  p.note(edit("$e2", "@a:x", "$m2", "two", 200));
  p.gone.insert("$m3");
  auto fb = p.fallback_event();
  ASSERT_TRUE(fb);
  const Json expected = {{"type", "m.room.message"}, {"event_id", "$e2"}, {"sender", "@a:x"},
                         {"origin_server_ts", 200}, {"content", {{"msgtype", "m.text"}, {"body", "two"}}}};
  EXPECT_EQ(*fb, expected);
  EXPECT_FALSE(fb->at("content").contains("m.relates_to"));
}

TEST(PreviewPick, FallbackOfEditWithoutTimeCarriesZeroAndKeepsNegative) {
  PendingEdits p;
  Json e = edit("$e", "@a:x", "$m", "txt");
  e.erase("origin_server_ts");
  p.note(e);
  EXPECT_EQ(p.fallback_event()->at("origin_server_ts"), 0);
  PendingEdits q;
  q.note(edit("$e", "@a:x", "$m", "txt", -7));
  EXPECT_EQ(q.fallback_event()->at("origin_server_ts"), -7);
}

}  // namespace
}  // namespace mvx::sync::previewpick
