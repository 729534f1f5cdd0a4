// Saved copies: which messages can be saved and as what, what is carried over, the latest
// edit, the key-material check and the send gate.
#include <gtest/gtest.h>

#include "saved/copies.h"
#include "send/pipeline.h"

namespace mvx::saved {
namespace {

using J = matrix::Json;

// The absent avatar is deliberate input for the reply test, where it has to show up in the copy as
// null and not as a missing key.
SavedSourceMeta meta() {
  return {.room_id = "!src:x", .room_name = "Чат", .room_avatar = std::nullopt, .sender_id = "@bob:x",
          .sender_name = "Bob", .orig_ts = 42};
}

TEST(SavedCopies, TargetTypes) {
  struct Case {
    std::optional<std::string> type;
    J content;
    std::optional<std::string> target;  // none: refused
  } cases[] = {
      {"m.room.message", {{"msgtype", "m.text"}}, "m.text"},
      {"m.room.message", {{"msgtype", "m.notice"}}, "m.text"},
      {"m.room.message", {{"msgtype", "m.emote"}}, "m.text"},
      {"m.room.message", {{"msgtype", "m.image"}}, "m.image"},
      {"m.room.message", {{"msgtype", "m.file"}}, "m.file"},
      {"m.sticker", J::object(), "m.image"},
      {"m.room.message", {{"msgtype", "m.location"}}, std::nullopt},
      {"m.room.message", {{"msgtype", 3}}, std::nullopt},
      {"m.reaction", {{"msgtype", "m.text"}}, std::nullopt},
      {std::nullopt, {{"msgtype", "m.text"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    // The event type and msgtype are judged together. A reaction is refused even with msgtype
    // m.text, a sticker maps to m.image without any msgtype, and a numeric msgtype is a refusal,
    // not an exception. The view passed here points into cases, which outlives the call.
    auto t = saved_target_msgtype(c.type ? std::optional<std::string_view>(*c.type) : std::nullopt, c.content);
    if (c.target) {
      ASSERT_TRUE(t.ok()) << c.content.dump();
      EXPECT_EQ(*t, *c.target);
    } else {
      // This has to be an ASSERT, since reading the error on the next line is meaningful only for
      // a failed result.
      ASSERT_FALSE(t.ok()) << c.content.dump();
      EXPECT_EQ(t.error().message, kNotSaveable);
    }
  }
}

TEST(SavedCopies, ReplyQuoteAndHtmlAreStripped) {
  J reply = {{"msgtype", "m.text"},
             {"body", "> <@bob:x> раньше\n> строка\n\nответ"},
             {"format", "org.matrix.custom.html"},
             {"formatted_body", "<mx-reply><blockquote>раньше</blockquote></mx-reply>ответ"},
             {"m.relates_to", {{"m.in_reply_to", {{"event_id", "$e"}}}}},
             {"m.mentions", {{"user_ids", {"@bob:x"}}}}};
  // The quoted lines and the blank line after them are cut from the body, and the mx-reply element
  // from the HTML, so both versions end up as the bare answer.
  auto c = build_saved_content("m.room.message", reply, meta(), std::nullopt, std::nullopt);
  ASSERT_TRUE(c.ok()) << c.error().message;
  EXPECT_EQ((*c)["body"], "ответ");
  EXPECT_EQ((*c)["formatted_body"], "ответ");
  // The relation names an event of the source room, and m.mentions would address @bob:x again from
  // the copy, so neither is carried over.
  EXPECT_FALSE(c->contains("m.relates_to"));
  EXPECT_FALSE(c->contains("m.mentions"));
  EXPECT_EQ((*c)["raveda.quorvel.saved_source"],
            (J{{"room_id", "!src:x"}, {"room_name", "Чат"}, {"room_avatar", nullptr}, {"sender_id", "@bob:x"},
               {"sender_name", "Bob"}, {"orig_ts", 42}}));

  // A thread message falling back to a reply keeps its body; a "> " line that is no reply
  // quote is never stripped.
  J thread = {{"msgtype", "m.text"},
              {"body", "> <@bob:x> цитата\nтекст"},
              {"m.relates_to", {{"rel_type", "m.thread"}, {"is_falling_back", true}, {"m.in_reply_to", {{"event_id", "$e"}}}}}};
  EXPECT_EQ((*build_saved_content("m.room.message", thread, meta(), std::nullopt, std::nullopt))["body"],
            "> <@bob:x> цитата\nтекст");
  // The reply relation is reused here, which shows that it is not enough by itself: the body must
  // also look like a reply fallback. This one has no <sender> after the first ">" and no blank
  // line after the quote.
  J plain_quote = {{"msgtype", "m.text"}, {"body", "> просто цитата\nтекст"}, {"m.relates_to", reply["m.relates_to"]}};
  EXPECT_EQ((*build_saved_content("m.room.message", plain_quote, meta(), std::nullopt, std::nullopt))["body"],
            "> просто цитата\nтекст");

  // HTML that is empty after stripping leaves no format at all.
  J only_reply = {{"msgtype", "m.text"}, {"body", "x"}, {"format", "org.matrix.custom.html"},
                  {"formatted_body", "<mx-reply>q</mx-reply>"}};
  // Emptiness is judged after the mx-reply element is removed, and that removal happens although
  // this message has no reply relation. The text "x" then survives in body alone.
  auto o = build_saved_content("m.room.message", only_reply, meta(), std::nullopt, std::nullopt);
  EXPECT_FALSE(o->contains("format"));
  EXPECT_FALSE(o->contains("formatted_body"));
}

TEST(SavedCopies, MediaFields) {
  // The info mixes good and badly typed values: size is a string instead of a number, and the
  // thumbnail's mimetype is a number instead of a string.
  J image = {{"msgtype", "m.image"},
             {"body", "cat.png"},
             {"url", "mxc://"},
             {"info", {{"mimetype", "image/png"}, {"size", "12"}, {"w", 10}, {"h", 20}, {"thumbnail_url", "mxc://x/t"},
                       {"thumbnail_info", {{"w", 1}, {"mimetype", 5}}}}}};
  auto c = build_saved_content("m.room.message", image, meta(), std::nullopt, std::nullopt);
  ASSERT_TRUE(c.ok()) << c.error().message;
  EXPECT_EQ((*c)["url"], "mxc://");
  // Fields of the wrong type are dropped one by one and do not fail the copy: size and the inner
  // mimetype disappear while their neighbours stay.
  EXPECT_EQ((*c)["info"], (J{{"mimetype", "image/png"}, {"w", 10}, {"h", 20}, {"thumbnail_url", "mxc://x/t"},
                             {"thumbnail_info", {{"w", 1}}}}));

  J bad_url = image;
  bad_url["url"] = "mxc:/x/y";
  EXPECT_EQ(build_saved_content("m.room.message", bad_url, meta(), std::nullopt, std::nullopt).error().message,
            "у вложения нет url");

  // An encrypted file needs the new upload; its thumbnail never travels.
  J enc = {{"msgtype", "m.image"}, {"body", "a.png"},
           {"file", {{"url", "mxc://x/f"}, {"key", {{"k", "s"}}}, {"iv", "i"}}},
           {"info", {{"size", 5}, {"thumbnail_file", {{"url", "mxc://x/t"}}}, {"thumbnail_url", "mxc://x/t2"}}}};
  EXPECT_EQ(build_saved_content("m.room.message", enc, meta(), std::nullopt, std::nullopt).error().message,
            "шифрованное вложение не перезалито");
  // The fourth argument is the address of the re-uploaded file. It takes the place of the whole
  // file object, so the old key and iv leave the content with it.
  auto re = build_saved_content("m.room.message", enc, meta(), std::string("mxc://x/new"), std::nullopt);
  ASSERT_TRUE(re.ok()) << re.error().message;
  EXPECT_EQ((*re)["url"], "mxc://x/new");
  EXPECT_FALSE(re->contains("file"));
  // Both thumbnail fields go, even the unencrypted thumbnail_url, and the valid size remains.
  EXPECT_EQ((*re)["info"], (J{{"size", 5}}));

  J voice = {{"msgtype", "m.audio"}, {"url", "mxc://x/v"}, {"org.matrix.msc3245.voice", {{"x", 1}}},
             {"org.matrix.msc1767.audio", {{"duration", 3}, {"waveform", {1, "2"}}}}};
  // The voice marker is reduced to an empty object, so its "x" is lost. A waveform with one
  // non-numeric item is dropped whole, not shortened to [1], while duration stays. The missing
  // body becomes an empty string.
  auto v = build_saved_content("m.room.message", voice, meta(), std::nullopt, std::nullopt);
  EXPECT_EQ((*v)["org.matrix.msc3245.voice"], J::object());
  EXPECT_EQ((*v)["org.matrix.msc1767.audio"], (J{{"duration", 3}}));
  EXPECT_EQ((*v)["body"], "");
}

TEST(SavedCopies, AttachmentPlans) {
  // Empty objects are enough here because the plan depends on whether file or thumbnail_file is
  // present, not on what it holds.
  J enc_file = {{"file", J::object()}};
  J enc_thumb = {{"info", {{"thumbnail_file", J::object()}}}};
  J plain = {{"url", "mxc://x/y"}};
  EXPECT_EQ(*saved_attachment_plan("m.text", plain, DestEncryption::Unknown), AttachmentPlan::Text);
  // A text message carrying a file object is contradictory and is refused whatever the
  // destination.
  EXPECT_FALSE(saved_attachment_plan("m.text", enc_file, DestEncryption::Encrypted).ok());
  EXPECT_EQ(*saved_attachment_plan("m.image", plain, DestEncryption::Unknown), AttachmentPlan::Plain);
  // The destination decides between a plain and an encrypted re-upload, so an unknown state is an
  // error here. The plain attachment above gets its plan without that knowledge.
  EXPECT_EQ(saved_attachment_plan("m.image", enc_file, DestEncryption::Unknown).error().message, kEncryptionUnknown);
  EXPECT_EQ(*saved_attachment_plan("m.image", enc_file, DestEncryption::NotEncrypted), AttachmentPlan::Reupload);
  EXPECT_EQ(*saved_attachment_plan("m.image", enc_file, DestEncryption::Encrypted), AttachmentPlan::ReuploadEncrypted);
  // Only the thumbnail is encrypted, so the main file needs no new upload even though the
  // destination is encrypted.
  EXPECT_EQ(*saved_attachment_plan("m.image", enc_thumb, DestEncryption::Encrypted),
            AttachmentPlan::EncryptedThumbnailOnly);
}

// The saved room's encryption read just before sending: a plain re-upload only into a room
// still not encrypted, a file under a new key only into one still encrypted, nothing from a
// client without an encryption engine into an encrypted room or one whose state is unknown.
TEST(SavedCopies, FinalEncryptionCheck) {
  using P = AttachmentPlan;
  // Three outcomes are kept apart: a successful read of true, a successful read of false and a
  // failed read. Testing only whether the result is ok would confuse the first two.
  const Result<bool> encrypted = true, plain = false, unknown = make_error("m.room.encryption: 502");
  struct Case {
    P plan;
    bool engine;
    // Points at one of the three results above, which live until the end of the test.
    const Result<bool>* now;
    // No value means that sending may go on.
    std::optional<std::string_view> refusal;
    // Set when a plain re-upload meets a room that is now encrypted: that uploaded copy must not
    // be reused. The opposite change, a file under a new key for a room no longer encrypted,
    // refuses without asking to forget.
    bool forget = false;
  } cases[] = {
      {P::Reupload, true, &plain, std::nullopt},
      {P::Reupload, true, &encrypted, kSavedRoomEncryptionChanged, true},
      {P::Reupload, false, &encrypted, kSavedRoomEncryptionChanged, true},
      {P::Reupload, true, &unknown, kEncryptionUnknown},
      {P::ReuploadEncrypted, true, &encrypted, std::nullopt},
      {P::ReuploadEncrypted, true, &plain, kSavedRoomEncryptionChanged},
      {P::ReuploadEncrypted, true, &unknown, kEncryptionUnknown},
      {P::Text, false, &plain, std::nullopt},
      {P::Text, false, &encrypted, send::kEncryptionNotReady},
      {P::Plain, false, &unknown, kEncryptionUnknown},
      {P::EncryptedThumbnailOnly, false, &encrypted, send::kEncryptionNotReady},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << static_cast<int>(c.plan) << " engine " << c.engine);
    EXPECT_TRUE(saved_final_read_needed(c.plan, c.engine));
    // The plan is compared with the room before the engine is considered: a plain re-upload
    // without an engine into an encrypted room reports the changed encryption, not the missing
    // engine.
    auto got = saved_final_encryption_check(c.plan, c.engine, *c.now);
    // The presence check must be fatal, because the lines below dereference got and c.refusal.
    ASSERT_EQ(got.has_value(), c.refusal.has_value());
    if (!got) continue;
    EXPECT_EQ(got->text, *c.refusal);
    EXPECT_EQ(got->forget_reupload, c.forget);
  }
  // With an engine a text or a plain attachment needs no read: the engine encrypts the event
  // whenever the room is encrypted.
  for (P p : {P::Text, P::Plain, P::EncryptedThumbnailOnly}) EXPECT_FALSE(saved_final_read_needed(p, true));
}

TEST(SavedCopies, NoSecretsAnywhere) {
  // Ordinary nested arrays and objects pass, so depth alone is no ground for refusal.
  EXPECT_TRUE(saved_assert_no_secrets(J{{"a", {1, {{"b", "c"}}}}}).ok());
  // The search goes down through nested arrays. A key is recognised by its shape, an object
  // holding both key and iv, with no regard to the name it is stored under.
  EXPECT_EQ(saved_assert_no_secrets(J{{"x", {{J::array({{{"key", 1}, {"iv", 2}}})}}}}).error().message,
            "в сообщении остался ключ вложения — не отправляем");
  // Here the field name alone is enough: the value is a plain number, yet the message is stopped,
  // and the refusal names the field.
  EXPECT_EQ(saved_assert_no_secrets(J{{"info", {{"thumbnail_file", 1}}}}).error().message,
            "в сообщении осталось поле `thumbnail_file` — не отправляем");
  EXPECT_EQ(saved_assert_no_secrets(J{{"ciphertext", "c"}, {"session_id", "s"}}).error().message,
            "в сообщении осталось поле `ciphertext` — не отправляем");
}

TEST(SavedCopies, CleanName) {
  const std::string l80(80, 'a');
  EXPECT_EQ(saved_clean_name(l80), l80);
  // The ellipsis counts towards the limit: 81 characters become 79 plus "…", which makes 80.
  EXPECT_EQ(saved_clean_name(l80 + "b"), std::string(79, 'a') + "…");
  // The input has 86 characters. The first 79 are 77 letters and two spaces; those spaces are
  // trimmed before the ellipsis is added, giving 78. Squeezing the run of spaces before the cut
  // would have let the "t" of tail in.
  EXPECT_EQ(saved_clean_name(std::string(77, 'a') + "     tail"), std::string(77, 'a') + "…");
  // The literal is split after \x01 because a hex escape takes in all following hex digits, and
  // "b" is one. The control character and U+2028 turn into spaces, while the trailing U+0085,
  // written as its two UTF-8 bytes, is trimmed away.
  EXPECT_EQ(saved_clean_name("  a\x01" "b\u2028c\xC2\x85  "), "a b c");
  EXPECT_EQ(saved_clean_name("\t\n "), "");
}

J edit(const std::string& id, const std::string& target, const std::string& type = "m.room.message",
       const std::string& sender = "@me:x") {
  return {{"event_id", id}, {"type", type}, {"sender", sender},
          {"content", {{"m.relates_to", {{"rel_type", "m.replace"}, {"event_id", target}}},
                       {"m.new_content", {{"msgtype", "m.text"}, {"body", "from " + id}}}}}};
}

TEST(SavedCopies, LatestEdit) {
  J ev = {{"event_id", "$m"}, {"sender", "@me:x"}, {"content", {{"body", "orig"}}}};
  J hinted = ev;
  // This is the server's own summary, naming $e2 as the latest edit. The sources below are checked
  // against it.
  hinted["unsigned"] = {{"m.relations", {{"m.replace", {{"event_id", "$e2"}}}}}};

  auto fetched = [](std::vector<J> l) { return SavedEditSource(EditsFetched{std::move(l)}); };
  const SavedEditSource unread = EditsFetched{};  // the list could not be read completely
  EXPECT_EQ(saved_latest_edit_content(ev, unread).error().message, kLatestEditUnknown);
  // A successful result holding no value means the message is known to be unedited, which differs
  // from the error for an unknown edit.
  EXPECT_EQ(*saved_latest_edit_content(ev, fetched(std::vector<J>{})), std::nullopt);
  // The complete list is empty but the server names $e2. The contradiction is an error, since
  // saving the original text could lose an edit.
  EXPECT_EQ(saved_latest_edit_content(hinted, fetched(std::vector<J>{})).error().message, kLatestEditUnknown);
  // Newest edit of the message by its sender wins; another sender's edit is ignored.
  auto r = saved_latest_edit_content(ev, fetched(std::vector<J>{edit("$e1", "$m"), edit("$e2", "$m"),
                                                                 edit("$x", "$m", "m.room.message", "@eve:x")}));
  // The first star opens the result, the second the optional content. The edit from @eve:x stands
  // last in the list and still does not win.
  EXPECT_EQ((**r)["body"], "from $e2");
  // The newest one encrypted: not established, even though an older one would do.
  EXPECT_EQ(saved_latest_edit_content(ev, fetched(std::vector<J>{edit("$e1", "$m"), edit("$e2", "$m", "m.room.encrypted")}))
                .error()
                .message,
            kLatestEditUnknown);

  // The open timeline's view, used only when it names the server's latest edit.
  auto tl = [](bool edited, std::optional<J> latest) { return SavedEditSource(EditsFromTimeline{edited, std::move(latest)}); };
  EXPECT_EQ((**saved_latest_edit_content(hinted, tl(true, edit("$e2", "$m"))))["body"], "from $e2");
  EXPECT_FALSE(saved_latest_edit_content(hinted, tl(true, edit("$e1", "$m"))).ok());
  EXPECT_EQ(*saved_latest_edit_content(ev, tl(false, std::nullopt)), std::nullopt);
  // A timeline showing no edit is refused when the server names one, just as one showing the older
  // $e1 is.
  EXPECT_FALSE(saved_latest_edit_content(hinted, tl(false, std::nullopt)).ok());
  // The predicate gives the same verdicts as the four timeline calls above: true where the content
  // was established, false where it failed.
  EXPECT_TRUE(saved_timeline_source_trusted(true, edit("$e2", "$m"), hinted));
  EXPECT_FALSE(saved_timeline_source_trusted(true, edit("$e1", "$m"), hinted));
  EXPECT_FALSE(saved_timeline_source_trusted(false, std::nullopt, hinted));
  EXPECT_TRUE(saved_timeline_source_trusted(false, std::nullopt, ev));
}

TEST(SavedCopies, SendGate) {
  const SavedVerdict mine{SavedVerdict::Mine, 1};
  const SavedVerdict outsider{SavedVerdict::Outsider};
  const SavedVerdict not_mine{SavedVerdict::NotMine};
  using Second = std::optional<Result<SavedVerdict>>;
  // A session that is no longer current stops the send even when both verdicts are Mine.
  EXPECT_EQ(*saved_send_gate(mine, false, Second(mine)), SendGate::StaleSession);
  EXPECT_EQ(*saved_send_gate(not_mine, true, Second(mine)), SendGate::NotConfirmed);
  EXPECT_EQ(*saved_send_gate(mine, true, Second(mine)), SendGate::Go);
  // The second verdict can overturn a good first one, and the reason is kept: an outsider gives
  // NotSolo, a room that is not mine gives NotConfirmed.
  EXPECT_EQ(*saved_send_gate(mine, true, Second(outsider)), SendGate::NotSolo);
  EXPECT_EQ(*saved_send_gate(mine, true, Second(not_mine)), SendGate::NotConfirmed);
  // A missing second verdict counts as unconfirmed, so one good verdict is not enough for Go.
  EXPECT_EQ(*saved_send_gate(mine, true, std::nullopt), SendGate::NotConfirmed);
  // An error in the second check is passed on with its own message and is not folded into
  // NotConfirmed.
  EXPECT_EQ(saved_send_gate(mine, true, Second(Result<SavedVerdict>(make_error("t")))).error().message, "t");
}

}  // namespace
}  // namespace mvx::saved
