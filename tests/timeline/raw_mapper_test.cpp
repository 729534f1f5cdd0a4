// The raw history mapper over a room's history captured from Synapse (one event of each kind
// the mapper handles), and over small stretches that show single rules.
#include <gtest/gtest.h>

#include "timeline/fixture_support.h"
#include "timeline/raw_mapper.h"

namespace mvx::timeline {
namespace {

using testing::load_fixture;

// Builds one raw event in the shape the homeserver sends. It sets no "unsigned", so a test about a
// redacted event has to add that field to the result itself.
OJson ev(std::string id, std::string sender, int64_t ts, std::string type, OJson content) {
  return OJson{{"event_id", id}, {"sender", sender}, {"origin_server_ts", ts}, {"type", type}, {"content", content}};
}

// Settings shared by the small tests. The "name:" prefix lets a test see that a sender name went
// through the name_of callback and was not copied from the event. "@bot:hs" is the listed bot, and
// the button-only edit below is sent from it.
RawMapInput input(const std::string& own) {
  RawMapInput in;
  in.own_user_id = own;
  in.trusted_bots = {"@bot:hs"};
  in.name_of = [](const std::string& s) { return "name:" + s; };
  return in;
}

// First row with this body, or null if there is none. The pointer leads into rows, so rows must
// outlive it. Each row must have a "body" key, because operator[] on a const object does not add a
// missing one; the sticker row meets this with an empty string.
const OJson* find_row(const OJson& rows, std::string_view body) {
  for (const auto& r : rows)
    if (r["body"] == body) return &r;
  return nullptr;
}

TEST(RawMapperFixture, EveryKindOfCapturedHistory) {
  const OJson fx = load_fixture("history_kinds.json");
  const std::string alice = fx["own_user_id"], bob = fx["other_user_id"];
  std::vector<OJson> events(fx["events"].begin(), fx["events"].end());
  const OJson rows = to_json(map_raw_events(events, input(alice)));

  // Which events became rows, oldest first: no state, reactions, redactions, polls, edits,
  // answers or hang-ups; the redacted message is gone; call-4's log ("answered" as a string
  // from the sender itself) is a row, call-3's too.
  std::vector<std::string> shown;
  // Kind and body are joined into one string, so a row mapped to the wrong kind fails even when
  // its text is right.
  for (const auto& r : rows) shown.push_back(r["kind"].get<std::string>() + "|" + r["body"].get<std::string>());
  const std::vector<std::string> expected = {
      "text|привет **всем**",
      "text|уведомление",
      "text|машет рукой",
      "image|cat.png",
      "media|📎 report.pdf",
      "media|🎤 voice.ogg",
      "media|🎥 clip.mp4",
      "sticker|",
      "encrypted|🔒 зашифровано",
      "text|готово",
      "text|\nответ с цитатой",
      "text|ответ без цитаты",
      "text|в ветке",
      R"(call|{"direction":"outgoing","durationMs":)" + std::to_string(0) + R"(,"outcome":"answered"})",
      R"(call|{"direction":"incoming","durationMs":null,"outcome":"declined"})",
      R"(call|{"direction":"outgoing","durationMs":60000,"outcome":"answered"})",
      R"(call|{"direction":"outgoing","durationMs":null,"outcome":"cancelled"})",
  };
  // This has to be an ASSERT: the loop below reads shown[i] for each index of expected and would
  // run past the end of a shorter list.
  ASSERT_EQ(shown.size(), expected.size()) << rows.dump(1);
  for (size_t i = 0; i < expected.size(); ++i) {
    // The expected entry with duration 0 is only a marker for "some number". The prefix ends in
    // the digit 0, so the entry with 60000 does not match it and is still compared exactly, as are
    // the entries with null.
    if (expected[i].starts_with("call|{\"direction\":\"outgoing\",\"durationMs\":0")) {
      // The answered call's duration is hang-up minus answer in server time: not fixed.
      EXPECT_TRUE(shown[i].starts_with("call|{\"direction\":\"outgoing\",\"durationMs\":")) << shown[i];
      EXPECT_TRUE(shown[i].ends_with("\"outcome\":\"answered\"}")) << shown[i];
      continue;
    }
    EXPECT_EQ(shown[i], expected[i]) << i;
  }

  // Key order and presence of a plain text row with reactions and sanitised HTML.
  const OJson& first = rows[0];
  // OJson iterates in insertion order, so comparing the key list checks the order of the written
  // keys as well as which ones are there. A plain message still has "replyTo", as null, while keys
  // such as "threadRoot" and "fileName" are left out altogether.
  std::vector<std::string> keys;
  for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "sender", "senderName", "body", "ts", "mine", "kind", "formattedBody",
                                            "edited", "reactions", "replyTo"}));
  // The sanitised HTML goes into formattedBody, while body keeps the Markdown asterisks of the
  // plain text.
  EXPECT_EQ(first["formattedBody"], "привет <b>всем</b>");
  EXPECT_EQ(first["senderName"], "name:" + alice);
  EXPECT_TRUE(first["mine"].get<bool>());
  EXPECT_TRUE(first["replyTo"].is_null());
  ASSERT_EQ(first["reactions"].size(), 2u);
  EXPECT_EQ(first["reactions"][0]["key"], "🎉");  // newest reaction's key first
  EXPECT_EQ(first["reactions"][1]["key"], "👍");
  EXPECT_EQ(first["reactions"][1]["count"], 2);
  EXPECT_EQ(first["reactions"][1]["senders"], (OJson{bob, alice}));
  EXPECT_TRUE(first["reactions"][1]["mine"].get<bool>());
  EXPECT_TRUE(first["reactions"][1]["myEventId"].is_string());
  // The own account did not use this key, so there is no own reaction event to name; the field is
  // present but null.
  EXPECT_TRUE(first["reactions"][0]["myEventId"].is_null());

  const OJson* image = find_row(rows, "cat.png");
  ASSERT_TRUE(image);
  EXPECT_EQ((*image)["fileSize"], 12345);
  EXPECT_EQ((*image)["blurhash"], "LEHV6nWB2yk8");
  EXPECT_EQ((*image)["mediaW"], 640);
  EXPECT_EQ((*image)["mediaH"], 480);
  // The label in body and the value of fileName differ for this file, so the row is looked up by
  // its label and the name is checked separately.
  const OJson* file = find_row(rows, "📎 report.pdf");
  ASSERT_TRUE(file);
  EXPECT_EQ((*file)["fileName"], "report-2026.pdf");
  EXPECT_EQ((*file)["fileMime"], "application/pdf");
  const OJson* video = find_row(rows, "🎥 clip.mp4");
  ASSERT_TRUE(video);
  // The key must be absent; a null value would fail this check too.
  EXPECT_FALSE(video->contains("mediaW"));

  const OJson* utd = find_row(rows, "🔒 зашифровано");
  ASSERT_TRUE(utd);
  EXPECT_EQ((*utd)["utdSessionId"], "sess-utd-1");
  // Thread and reply are filled in although the text could not be decrypted, so a locked message
  // keeps its place in the conversation.
  EXPECT_EQ((*utd)["threadRoot"], first["id"]);
  EXPECT_EQ((*utd)["replyTo"]["eventId"], first["id"]);
  EXPECT_EQ((*utd)["replyTo"]["body"], "привет **всем**");

  // Alice's own edit counts; Bob's later edit of Alice's message does not.
  const OJson* edited = find_row(rows, "готово");
  ASSERT_TRUE(edited);
  EXPECT_TRUE((*edited)["edited"].get<bool>());
  EXPECT_TRUE((*edited)["editedTs"].is_number_integer());

  const OJson* quoted = find_row(rows, "\nответ с цитатой");
  ASSERT_TRUE(quoted);
  // Dropping the quote leaves a line break at the start of the plain body but none in the HTML, so
  // the two forms differ here.
  EXPECT_EQ((*quoted)["formattedBody"], "ответ с цитатой");
  EXPECT_EQ((*quoted)["replyTo"]["sender"], alice);
  const OJson* outside = find_row(rows, "ответ без цитаты");
  ASSERT_TRUE(outside);
  // The answered message is not among the mapped events, so the quote has placeholder texts and no
  // "sender" key. Ordered objects compare equal only with the same key order, which is therefore
  // checked too.
  EXPECT_EQ((*outside)["replyTo"], (OJson{{"eventId", "$outside:localhost"}, {"senderName", "—"}, {"body", "Сообщение"}}));
  const OJson* thread = find_row(rows, "в ветке");
  ASSERT_TRUE(thread);
  EXPECT_EQ((*thread)["threadRoot"], first["id"]);
}

TEST(RawMapper, EditsCountOnlyFromTheSender) {
  std::vector<OJson> events = {
      ev("$e2", "@eve:hs", 30, "m.room.message",
         {{"body", "* взлом"}, {"m.new_content", {{"body", "взлом"}, {"raveda.quorvel.buttons", {{"rows", {{{{"text", "x"}, {"data", "d"}}}}}}}}},
          {"m.relates_to", {{"rel_type", "m.replace"}, {"event_id", "$m"}}}}),
      ev("$e1", "@bot:hs", 20, "m.room.message",
         {{"body", "* новое"}, {"m.new_content", {{"body", "новое"}}},
          {"m.relates_to", {{"rel_type", "m.replace"}, {"event_id", "$m"}}}}),
      ev("$m", "@bot:hs", 10, "m.room.message", {{"msgtype", "m.text"}, {"body", "старое"}}),
  };
  // Eve's edit is the newer one, 30 against 20, but the message belongs to the bot. Taking the
  // newest edit without comparing senders would give "взлом" with time 30.
  auto rows = map_raw_events(events, input("@me:hs"));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].body, "новое");
  EXPECT_EQ(rows[0].edited_ts, 20);
  EXPECT_FALSE(rows[0].inline_buttons);  // the buttons came only in Eve's edit
}

TEST(RawMapper, EditOfImageAndButtonOnlyEdit) {
  std::vector<OJson> events = {
      ev("$e2", "@bot:hs", 40, "m.room.message",
         {{"body", ""}, {"m.new_content", {{"body", ""}, {"raveda.quorvel.buttons", {{"rows", {{{{"text", "Да"}, {"data", "y"}}}}}}}}},
          {"m.relates_to", {{"rel_type", "m.replace"}, {"event_id", "$t"}}}}),
      ev("$e1", "@a:hs", 30, "m.room.message",
         {{"body", "* x"}, {"m.new_content", {{"body", "x"}}}, {"m.relates_to", {{"rel_type", "m.replace"}, {"event_id", "$img"}}}}),
      ev("$t", "@bot:hs", 20, "m.room.message", {{"msgtype", "m.text"}, {"body", "вопрос"}}),
      ev("$img", "@a:hs", 10, "m.room.message", {{"msgtype", "m.image"}, {"body", "a.png"}}),
  };
  // Events go in newest first and rows come out oldest first: the picture from time 10 is rows[0],
  // the question from time 20 is rows[1].
  auto rows = map_raw_events(events, input("@me:hs"));
  ASSERT_EQ(rows.size(), 2u);
  // An edit of a picture sets the edited mark and its time, but the edit's text "x" does not
  // replace the file name.
  EXPECT_EQ(rows[0].body, "a.png");
  EXPECT_TRUE(rows[0].edited);
  EXPECT_EQ(rows[0].edited_ts, 30);
  // The edit's body is empty because it only brings buttons; the old text has to stay, or the
  // question would vanish from the row.
  EXPECT_EQ(rows[1].body, "вопрос");
  EXPECT_TRUE(rows[1].edited);
  ASSERT_TRUE(rows[1].inline_buttons);
  EXPECT_EQ(rows[1].inline_buttons->rows[0][0].text, "Да");
}

TEST(RawMapper, RepeatedReactionsCountEventsAndSendersOnce) {
  std::vector<OJson> events = {
      ev("$r2", "@me:hs", 30, "m.reaction", {{"m.relates_to", {{"rel_type", "m.annotation"}, {"event_id", "$m"}, {"key", "👍"}}}}),
      ev("$r1", "@me:hs", 20, "m.reaction", {{"m.relates_to", {{"rel_type", "m.annotation"}, {"event_id", "$m"}, {"key", "👍"}}}}),
      ev("$m", "@a:hs", 10, "m.room.message", {{"msgtype", "m.text"}, {"body", "hi"}}),
  };
  auto rows = map_raw_events(events, input("@me:hs"));
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_EQ(rows[0].reactions.size(), 1u);
  // Two events with the same key from one user count as 2, while the list of senders names the
  // user once.
  EXPECT_EQ(rows[0].reactions[0].count, 2u);
  EXPECT_EQ(rows[0].reactions[0].senders, std::vector<std::string>{"@me:hs"});
  EXPECT_EQ(rows[0].reactions[0].my_event_id, "$r1");  // the oldest own reaction walked last
}

TEST(RawMapper, FileReplyDropsFallbackAndEmptyTextIsNoRow) {
  std::vector<OJson> events = {
      ev("$f", "@a:hs", 20, "m.room.message",
         {{"msgtype", "m.file"}, {"body", "> <@b:hs> q\n\ndoc.txt"}, {"m.relates_to", {{"m.in_reply_to", {{"event_id", "$x"}}}}}}),
      ev("$empty", "@a:hs", 10, "m.room.message", {{"msgtype", "m.text"}, {"body", ""}}),
  };
  auto rows = map_raw_events(events, input("@me:hs"));
  ASSERT_EQ(rows.size(), 1u);
  // The quoted line goes together with its own line break: "> <@b:hs> q\n\ndoc.txt" becomes
  // "\ndoc.txt", and the label is put before it. file_name below keeps the body uncut.
  EXPECT_EQ(rows[0].body, "📎 \ndoc.txt");
  EXPECT_EQ(rows[0].file_name, "> <@b:hs> q\n\ndoc.txt");
}

// A deleted encrypted message (empty content, the redaction in unsigned) is no row, like a
// deleted text message; one still undecryptable stays, and so does a ciphertext that lost only
// its "unsigned".
TEST(RawMapper, DeletedEncryptedMessagesAreNoRows) {
  const OJson cipher{{"algorithm", "m.megolm.v1.aes-sha2"}, {"ciphertext", "AwgA"}, {"session_id", "S"}};
  OJson deleted = ev("$gone", "@a:hs", 10, "m.room.encrypted", OJson::object());
  deleted["unsigned"] = {{"redacted_because", {{"type", "m.room.redaction"}, {"redacts", "$gone"}}}};
  // Empty content and no word of a redaction: this event must give no row either, so the mapper
  // cannot rely on "unsigned" alone.
  OJson bare = ev("$bare", "@a:hs", 11, "m.room.encrypted", OJson::object());
  // The edit points at the deleted message. It must neither bring that message back nor become a
  // row of its own, which leaves $utd as the only row.
  std::vector<OJson> events = {deleted, bare, ev("$utd", "@a:hs", 12, "m.room.encrypted", cipher),
                               ev("$edit", "@a:hs", 13, "m.room.message",
                                  {{"msgtype", "m.text"}, {"body", "* x"}, {"m.new_content", {{"msgtype", "m.text"}, {"body", "x"}}},
                                   {"m.relates_to", {{"rel_type", "m.replace"}, {"event_id", "$gone"}}}})};
  auto rows = map_raw_events(events, input("@me:hs"));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, "$utd");
  EXPECT_EQ(rows[0].kind, kKindEncrypted);
  EXPECT_EQ(rows[0].utd_session_id, "S");
}

// A width of 5000000000 does not fit in 32 bits. It is left out instead of being cut to some other
// number, and the height of 10 beside it is kept, so each side is judged by itself.
TEST(RawMapper, HugeImageWidthIsLeftOut) {
  std::vector<OJson> events = {ev("$i", "@a:hs", 1, "m.room.message",
                                  {{"msgtype", "m.image"}, {"body", "i"}, {"info", {{"w", 5000000000LL}, {"h", 10}}}})};
  OJson row = to_json(map_raw_events(events, input("@me:hs"))[0]);
  EXPECT_FALSE(row.contains("mediaW"));
  EXPECT_EQ(row["mediaH"], 10);
}

}  // namespace
}  // namespace mvx::timeline
