// The shared content readers: call rules, inline buttons, reply-fallback strippers, call-member
// state keys, and the JSON form of the records.
#include <gtest/gtest.h>

#include "timeline/content_readers.h"
#include "timeline/item_mapper.h"

namespace mvx::timeline {
namespace {

// Feeds hand-built events and records to pure functions and compares exact results, so no client
// or server takes part. Call history is read in two steps: CallScan collects events through add,
// and after finish its outcomes, ringers and chosen logs can be read. The summary and row rules
// are then tested on such outcomes and ringer maps written by hand. The last test sends whole
// items through map_timeline_items, where the call, button and reply rules show up in finished
// rows. kBots is the list of senders whose buttons are accepted in both the direct and the mapped
// tests.
const std::vector<std::string> kBots = {"@bot:hs"};

TEST(CallRules, InviteOutcomes) {
  // The first two values are the answer and hangup times, so the duration is 9000 - 1000 = 8000
  // ms.
  CallOutcome answered{1000, 9000, false, false};
  EXPECT_EQ(call_invite_summary(&answered, true), (CallSummary{"outgoing", "answered", 8000}));
  // A hangup at 500 before the answer at 1000 would give -500; the duration is held at 0.
  CallOutcome early_hangup{1000, 500, false, false};
  EXPECT_EQ(call_invite_summary(&early_hangup, true).duration_ms, 0);
  // Without a hangup time the duration stays unset, which is different from a call of 0 ms.
  CallOutcome answer_only{1000, std::nullopt, false, false};
  EXPECT_EQ(call_invite_summary(&answer_only, false).duration_ms, std::nullopt);
  CallOutcome declined{std::nullopt, 5, true, false};
  EXPECT_EQ(call_invite_summary(&declined, false).outcome, "declined");
  // Differs from the declined case only in the last flag, which takes precedence and turns the
  // outcome into missed.
  CallOutcome missed_marker{std::nullopt, 5, true, true};
  EXPECT_EQ(call_invite_summary(&missed_marker, false).outcome, "missed");
  // A null outcome means nothing is known about the call: an incoming one then reads as missed, an
  // outgoing one as cancelled.
  EXPECT_EQ(call_invite_summary(nullptr, false).outcome, "missed");
  EXPECT_EQ(call_invite_summary(nullptr, true), (CallSummary{"outgoing", "cancelled", std::nullopt}));
}

// The hangup at 9000 is added before the one at 5000 and still wins, so the choice goes by event
// time and not by the order of add. The sender of that winning hangup decides hung_up_by_me. Of
// the two members ringing for k, @r1 at time 1 is kept over @r2 at time 2.
TEST(CallRules, ScanKeepsLatestHangupSenderAndOldestOrNewestRing) {
  auto event = [](std::string type, std::string sender, int64_t ts, OJson content, std::string key = "") {
    // The event id is built from the time, so events with different times get different ids, such
    // as $1000 and $9000.
    OJson e{{"type", type}, {"sender", sender}, {"origin_server_ts", ts}, {"content", content}, {"event_id", "$" + std::to_string(ts)}};
    if (!key.empty()) e["state_key"] = key;
    return e;
  };
  CallScan scan;
  scan.add(event("m.call.answer.v2", "@b:hs", 1000, {{"call_id", "c"}}), "@me:hs");
  scan.add(event("m.call.hangup.v2", "@me:hs", 9000, {{"call_id", "c"}}), "@me:hs");
  scan.add(event("m.call.hangup.v2", "@b:hs", 5000, {{"call_id", "c"}}), "@me:hs");
  // The state key may carry an underscore and a device part or be the bare user id; in both forms
  // it has to name the event's sender for the ring to count.
  scan.add(event("m.call.member", "@r1:hs", 1, {{"call_id", "k"}, {"org_quorvel_notify", "ring"}}, "_@r1:hs_DEV"), "@me:hs");
  scan.add(event("m.call.member", "@r2:hs", 2, {{"call_id", "k"}, {"org_quorvel_notify", "ring"}}, "@r2:hs"), "@me:hs");
  scan.add(event("m.call.member", "@x:hs", 3, {{"call_id", "z"}, {"org_quorvel_notify", "ring"}}, "@other:hs"), "@me:hs");
  scan.finish();
  EXPECT_EQ(scan.outcomes["c"].answer_ts, 1000);
  EXPECT_EQ(scan.outcomes["c"].hangup_ts, 9000);
  EXPECT_TRUE(scan.outcomes["c"].hung_up_by_me);
  EXPECT_EQ(scan.ringers["k"], "@r1:hs");
  EXPECT_FALSE(scan.ringers.count("z"));  // the state key names someone else
}

// $b and $a share time 5, so the smaller id $a is chosen although it was added second; $c at time
// 7 loses on time alone.
TEST(CallRules, ChosenLogIsSmallestTimeThenSmallestId) {
  CallScan scan;
  OJson content{{"call_id", "c"}};
  scan.add(OJson{{"type", kCallLog}, {"sender", "@a:hs"}, {"event_id", "$b"}, {"origin_server_ts", 5}, {"content", content}}, "@me:hs");
  scan.add(OJson{{"type", kCallLog}, {"sender", "@a:hs"}, {"event_id", "$a"}, {"origin_server_ts", 5}, {"content", content}}, "@me:hs");
  scan.add(OJson{{"type", kCallLog}, {"sender", "@a:hs"}, {"event_id", "$c"}, {"origin_server_ts", 7}, {"content", content}}, "@me:hs");
  scan.finish();
  EXPECT_TRUE(scan.is_chosen_log("c", "$a"));
  EXPECT_FALSE(scan.is_chosen_log("c", "$b"));
}

TEST(CallRules, CallLogRow) {
  // The second map says that @r:hs rang for call c, which limits whose log entries are accepted
  // for it.
  const std::unordered_map<std::string, std::string> no_ringer, ringer{{"c", "@r:hs"}};
  struct Case {
    OJson content;
    std::string sender;
    const std::unordered_map<std::string, std::string>* ringers;
    // An empty value means that the log entry gives no row at all.
    std::optional<CallSummary> want;
  };
  // The viewer is @me:hs in each case. Their own entry is outgoing unless a caller_id or a known
  // ringer names someone else, which makes it incoming. An entry by another user gives no row when
  // it names a third person as caller, or when a different user is known to have rung. The string
  // "true" is not the boolean, so that call reads as missed. Times 100 and 400 give 300 ms, but a
  // start of 0 counts as absent and leaves the duration unset.
  const std::vector<Case> cases = {
      {{{"call_id", "c"}, {"answered", true}, {"started_ts", 100}, {"ended_ts", 400}}, "@me:hs", &no_ringer,
       CallSummary{"outgoing", "answered", 300}},
      {{{"call_id", "c"}, {"answered", "true"}}, "@b:hs", &no_ringer, CallSummary{"incoming", "missed", std::nullopt}},
      {{{"call_id", "c"}, {"declined", true}}, "@b:hs", &no_ringer, CallSummary{"incoming", "declined", std::nullopt}},
      {{{"call_id", "c"}, {"declined", true}}, "@me:hs", &no_ringer, CallSummary{"outgoing", "cancelled", std::nullopt}},
      {{{"call_id", "c"}, {"caller_id", "@z:hs"}}, "@b:hs", &no_ringer, std::nullopt},  // speaks for another
      {{{"call_id", "c"}, {"caller_id", "@z:hs"}}, "@me:hs", &no_ringer, CallSummary{"incoming", "missed", std::nullopt}},
      {{{"call_id", "c"}}, "@b:hs", &ringer, std::nullopt},  // neither ringer nor me
      {{{"call_id", "c"}}, "@me:hs", &ringer, CallSummary{"incoming", "missed", std::nullopt}},
      {{{"call_id", "c"}, {"caller_id", "@me:hs"}}, "@r:hs", &ringer, std::nullopt},
      {{{"call_id", ""}}, "@me:hs", &no_ringer, std::nullopt},
      {{{"call_id", "c"}, {"answered", true}, {"started_ts", 0}, {"ended_ts", 400}}, "@me:hs", &no_ringer,
       CallSummary{"outgoing", "answered", std::nullopt}},
  };
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(call_log_row(cases[i].content, cases[i].sender, "@me:hs", *cases[i].ringers), cases[i].want) << i;
}

// Keys are written only for values that were given, so the reader meets a missing key and not a
// null one.
OJson button(std::string text, std::optional<std::string> data, std::optional<std::string> url = std::nullopt) {
  OJson b{{"text", text}};
  if (data) b["data"] = *data;
  if (url) b["url"] = *url;
  return b;
}

// 40 rows of 15 buttons come back as 32 rows of 12: what exceeds the limits is cut off and the
// card itself is kept.
TEST(InlineButtons, LimitsAndTrust) {
  OJson row = OJson::array();
  for (int i = 0; i < 15; ++i) row.push_back(button("b" + std::to_string(i), "d"));
  OJson rows = OJson::array();
  for (int i = 0; i < 40; ++i) rows.push_back(row);
  OJson content{{"raveda.quorvel.buttons", {{"rows", rows}, {"single_use", true}}}};
  auto card = inline_buttons_for(false, "@bot:hs", &content, kBots);
  ASSERT_TRUE(card);
  EXPECT_EQ(card->rows.size(), 32u);
  EXPECT_EQ(card->rows[0].size(), 12u);
  EXPECT_TRUE(card->single_use);
  // Either condition alone refuses the card: the first argument being true, even for a listed bot,
  // or a sender outside the list.
  EXPECT_FALSE(inline_buttons_for(true, "@bot:hs", &content, kBots));
  EXPECT_FALSE(inline_buttons_for(false, "@someone:hs", &content, kBots));
}

// Of nine buttons four survive. Text of 300 characters is cut to 256, but 513 bytes of data or a
// 2050-character link drop the whole button, as do an empty text and the javascript: and data:
// schemes. An unknown style costs only the style, and the button stays.
TEST(InlineButtons, ButtonFields) {
  OJson content{{"raveda.quorvel.buttons",
                 {{"rows",
                   {{button(std::string(300, 'x'), "ok"), button("big data", std::string(513, 'd')),
                     button("link", std::nullopt, "https://ex.org/a"), button("js", std::nullopt, "javascript:alert(1)"),
                     button("data url", std::nullopt, "data:text/html,x"), button("long url", std::nullopt, "https://e/" + std::string(2040, 'a')),
                     button("", "x"), {{"text", "styled"}, {"data", "s"}, {"style", "primary"}},
                     {{"text", "bad style"}, {"data", "s"}, {"style", "danger"}}},
                    "not a row", OJson::array()}}}}};
  auto card = inline_buttons_for(false, "@bot:hs", &content, kBots);
  ASSERT_TRUE(card);
  // The string and the empty array after the first row leave no empty rows behind.
  ASSERT_EQ(card->rows.size(), 1u);
  const auto& r = card->rows[0];
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].text.size(), 256u);
  EXPECT_EQ(r[1].url, "https://ex.org/a");
  EXPECT_EQ(r[2].style, "primary");
  EXPECT_EQ(r[3].style, std::nullopt);
  EXPECT_EQ(to_json(r[1]).dump(), R"({"text":"link","url":"https://ex.org/a"})");
}

// The plain stripper drops only the leading lines that begin with '>', so the blank line after a
// quote survives as a newline. Line ends become \n even when there is no quote, and a final
// newline is lost. The HTML stripper matches the whole tag name in either case and only at the
// start of the text; without its closing tag, the fallback ends at the closing blockquote.
TEST(ReplyFallback, PlainAndHtml) {
  EXPECT_EQ(strip_reply_fallback("> <@a:hs> q\n\nanswer"), "\nanswer");
  EXPECT_EQ(strip_reply_fallback(">\n> x\r\nreply\r\nmore\n"), "reply\nmore");
  EXPECT_EQ(strip_reply_fallback("no quote\r\nhere"), "no quote\nhere");
  EXPECT_EQ(strip_reply_fallback_html("<mx-reply><blockquote>q</blockquote></mx-reply>answer"), "answer");
  EXPECT_EQ(strip_reply_fallback_html("<MX-REPLY><blockquote>q</blockquote></mx-reply>answer"), "answer");
  EXPECT_EQ(strip_reply_fallback_html("<mx-replyx>q</mx-replyx>answer"), "<mx-replyx>q</mx-replyx>answer");
  EXPECT_EQ(strip_reply_fallback_html("before <mx-reply>quoted text"), "before <mx-reply>quoted text");
  EXPECT_EQ(strip_reply_fallback_html("<mx-reply>q</blockquote>tail"), "tail");
  EXPECT_EQ(strip_reply_fallback_html("short"), "short");
}

// A leading underscore is valid only with a device part after the user id, and a trailing
// underscore with nothing behind it is refused, as is a key without a colon.
TEST(CallMemberKey, UserIds) {
  EXPECT_EQ(call_member_key_user("@a:hs"), "@a:hs");
  EXPECT_EQ(call_member_key_user("@a:hs_DEV"), "@a:hs");
  EXPECT_EQ(call_member_key_user("_@a:hs_DEV"), "@a:hs");
  EXPECT_EQ(call_member_key_user("_@a:hs"), std::nullopt);
  EXPECT_EQ(call_member_key_user("@a:hs_"), std::nullopt);
  EXPECT_EQ(call_member_key_user("nocolon"), std::nullopt);
}

// Comparing the dumped text fixes the key order too, since ordered_json keeps insertion order. An
// unset replyTo is written as null, while unset buttons and the signed mark are left out.
TEST(Records, KeyOrderAndPresence) {
  MessageDto m;
  m.id = "$1";
  m.sender = "@a:hs";
  m.kind = std::string(kKindText);
  OJson plain = to_json(m);
  EXPECT_EQ(plain.dump(),
            R"({"id":"$1","sender":"@a:hs","senderName":"","body":"","ts":0,"mine":false,"kind":"text","edited":false,"reactions":[],"replyTo":null})");
  m.signed_publication = true;
  m.inline_buttons = InlineButtonCardDto{{{InlineButtonDto{"t", "d", std::nullopt, std::nullopt}}}, false};
  m.reactions.push_back(ReactionDto{"👍", 1, false, std::nullopt, {"@b:hs"}});
  m.reply_to = ReplyDto{"$0", "—", "Сообщение", std::nullopt};
  OJson full = to_json(m);
  // The signed mark was set first on the record but has to be written last.
  EXPECT_EQ(full.back(), true);
  EXPECT_EQ(std::prev(full.end()).key(), "signed");
  EXPECT_EQ(full["inlineButtons"].dump(), R"({"rows":[[{"text":"t","data":"d"}]],"singleUse":false})");
  // Two rules for absent values meet here: a reaction's myEventId is written as null, a reply's
  // sender is omitted.
  EXPECT_TRUE(full["reactions"][0]["myEventId"].is_null());
  EXPECT_FALSE(full["replyTo"].contains("sender"));
  // The body's keys run direction, durationMs, outcome, which is not the order of the CallSummary
  // fields.
  EXPECT_EQ(call_body({"outgoing", "cancelled", std::nullopt}), R"({"direction":"outgoing","durationMs":null,"outcome":"cancelled"})");
}

// Writes the id and sender into both the item and its JSON so that the two agree; a missing time
// becomes 0. The content kind, message type and body are left to the caller.
TimelineItem remote(std::string id, std::string sender, OJson event) {
  TimelineItem it;
  it.event_id = id;
  it.sender = sender;
  it.ts = event.value("origin_server_ts", int64_t{0});
  event["event_id"] = id;
  event["sender"] = sender;
  it.original_json = event.dump();
  return it;
}

// Six items give five rows, because the pending echo yields none. From there on a row's index is
// one below its item's.
TEST(ItemMapper, LocalEchoesCallsUtdAndEditedButtons) {
  std::vector<TimelineItem> items;
  TimelineItem pending;
  pending.is_local = true;
  pending.content = ItemContent::Message;
  pending.msgtype = "m.text";
  pending.body = "в пути";
  items.push_back(pending);
  TimelineItem sent = pending;
  sent.local_sent = true;
  sent.event_id = "$sent";
  sent.sender = "@me:hs";
  items.push_back(sent);
  items.push_back(remote("$inv", "@me:hs", {{"type", "m.call.invite.v2"}, {"origin_server_ts", 1}, {"content", {{"call_id", "c1"}}}}));
  items.back().is_own = true;
  // The session id and the relation are readable beside the encrypted payload, so the row can
  // still show its thread and reply target.
  TimelineItem utd = remote("$utd", "@b:hs",
                            {{"type", "m.room.encrypted"},
                             {"content", {{"session_id", "S"}, {"m.relates_to", {{"rel_type", "m.thread"}, {"event_id", "$root"},
                                                                                {"m.in_reply_to", {{"event_id", "$q"}}}}}}}});
  utd.content = ItemContent::UnableToDecrypt;
  items.push_back(utd);
  const OJson buttons{{"rows", {{{{"text", "Да"}, {"data", "y"}}}}}};
  TimelineItem bot = remote("$bot", "@bot:hs", {{"type", "m.room.message"}, {"content", {{"body", "q"}}}});
  bot.content = ItemContent::Message;
  bot.msgtype = "m.text";
  bot.body = "q";
  // The edit comes from @eve:hs, not from the bot that sent the message.
  bot.latest_edit_json = OJson{{"sender", "@eve:hs"}, {"content", {{"m.new_content", {{"raveda.quorvel.buttons", buttons}}}}}}.dump();
  items.push_back(bot);
  TimelineItem sticker = remote("$st", "@b:hs", {{"type", "m.sticker"}, {"content", OJson::object()}});
  sticker.content = ItemContent::Sticker;
  items.push_back(sticker);

  auto rows = map_timeline_items(items, {"@me:hs", false, kBots});
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0].id, "$sent");
  EXPECT_TRUE(rows[0].mine);
  EXPECT_EQ(rows[1].body, R"({"direction":"outgoing","durationMs":null,"outcome":"cancelled"})");
  EXPECT_EQ(rows[1].sender_name, "");
  EXPECT_EQ(rows[2].body, kLiveUndecryptableBody);
  EXPECT_EQ(rows[2].utd_session_id, "S");
  EXPECT_EQ(rows[2].thread_root, "$root");
  // $q is not among the items, so the reply carries placeholder name and text.
  EXPECT_EQ(rows[2].reply_to, (ReplyDto{"$q", "—", "Сообщение", std::nullopt}));
  EXPECT_FALSE(rows[3].inline_buttons);  // Eve's edit may not add buttons to the bot's message
  EXPECT_EQ(rows[4].body, kStickerFallbackBody);

  // Buttons and the signed mark of the received content itself.
  TimelineItem signed_bot = remote("$sb", "@bot:hs", {{"type", "m.room.message"},
                                                      {"content", {{"body", "b"}, {"raveda.quorvel.signed", true},
                                                                   {"raveda.quorvel.buttons", buttons}}}});
  signed_bot.content = ItemContent::Message;
  signed_bot.msgtype = "m.notice";
  auto own = map_timeline_items({signed_bot}, {"@me:hs", false, kBots});
  ASSERT_EQ(own.size(), 1u);
  EXPECT_TRUE(own[0].signed_publication);
  EXPECT_TRUE(own[0].inline_buttons);

  // items[4] is the bot's message, shown as rows[3]. The same edit sent by the bot itself does add
  // the buttons, until the option below is set to true.
  items[4].latest_edit_json = OJson{{"sender", "@bot:hs"}, {"content", {{"m.new_content", {{"raveda.quorvel.buttons", buttons}}}}}}.dump();
  rows = map_timeline_items(items, {"@me:hs", false, kBots});
  ASSERT_TRUE(rows[3].inline_buttons);
  rows = map_timeline_items(items, {"@me:hs", true, kBots});
  EXPECT_FALSE(rows[3].inline_buttons);
}

}  // namespace
}  // namespace mvx::timeline
