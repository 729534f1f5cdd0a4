// The forward's rules that need no sending: stripping, the forwarded-from header and record,
// the encrypted-media decisions and the re-keyed content.
#include <gtest/gtest.h>

#include "saved/forward_rules.h"
#include "sync/roomlist/roomlist_fixture.h"

namespace mvx::saved {
namespace {

using J = matrix::Json;
using sync::testing::Fixture;
using sync::testing::RoomSpec;
using sync::testing::member_ev;
using sync::testing::rid;
using sync::testing::uid;

// The forward rewrites the content in place, so each check below looks at the same object that was
// passed in.
TEST(ForwardRules, SourceFieldsAndReplyQuoteGo) {
  // The quote sits twice in a reply: as the leading "> " line up to the blank line in `body`, and
  // as the `<mx-reply>` element in `formatted_body`. Both have to go, or the quoted person's words
  // would travel on into the destination room.
  J reply = {{"msgtype", "m.text"},
             {"body", "> <@eve:x> секрет Евы\n\nмой ответ"},
             {"format", "org.matrix.custom.html"},
             {"formatted_body", "<mx-reply><blockquote>секрет Евы</blockquote></mx-reply>мой ответ"},
             {"m.relates_to", {{"m.in_reply_to", {{"event_id", "$e"}}}}},
             {"m.new_content", J::object()},
             {"m.mentions", J::object()},
             {"raveda.quorvel.signed", true},
             {"x", 1}};
  forward_strip_source_fields(reply);
  // Comparing the whole object catches a leftover key as well as a wrong value. `format` and the
  // unknown key `x` must survive: stripping removes named fields and does not keep only known
  // ones.
  EXPECT_EQ(reply, (J{{"msgtype", "m.text"}, {"body", "мой ответ"}, {"format", "org.matrix.custom.html"},
                      {"formatted_body", "мой ответ"}, {"x", 1}}));
  J image = {{"msgtype", "m.image"}, {"body", "> <@eve:x> a.png"}, {"m.relates_to", {{"m.in_reply_to", J::object()}}}};
  forward_strip_source_fields(image);
  EXPECT_EQ(image["body"], "> <@eve:x> a.png");  // only text bodies carry a quote
  // Content that is not a JSON object is left as it was, so a caller may pass it without checking
  // the type first.
  J not_object = "text";
  forward_strip_source_fields(not_object);
  EXPECT_EQ(not_object, "text");
}

TEST(ForwardRules, HeaderAndRecord) {
  Fixture f(uid("me"));
  RoomSpec src{.id = rid("src"), .joined = {uid("me"), uid("bob"), uid("ctl")}};
  src.extra_state = {member_ev(uid("bob"), "join", std::string("  Боб ")), member_ev(uid("ctl"), "join", std::string("\x01 "))};
  f.apply({src});
  // With no channel given, the pair describes the event's sender, and the name is looked up among
  // the members of the source room.
  auto pair_of = [&](const std::string& sender) {
    return forward_from_pair(J{{"sender", sender}}, uid("me"), std::nullopt, f.rooms.get(), rid("src"));
  };
  // Forwarding one's own message yields no pair, hence no header and no record.
  EXPECT_EQ(pair_of(uid("me")), std::nullopt);
  // The member's display name "  Боб " comes back with its outer spaces trimmed.
  EXPECT_EQ(pair_of(uid("bob"))->name, "Боб");
  EXPECT_EQ(pair_of(uid("stranger"))->name, "stranger");  // no member: the localpart
  EXPECT_EQ(pair_of("not-an-id")->name, "not-an-id");
  // A channel attribution takes precedence over the sender. Even the user's own post, which gave
  // no pair above, is now attributed to the room id.
  const FromPair channel{rid("src"), "Новости"};
  EXPECT_EQ(forward_from_pair(J{{"sender", uid("me")}}, uid("me"), channel, f.rooms.get(), rid("src"))->sender_id,
            rid("src"));

  J text = {{"msgtype", "m.text"}, {"body", "B"}, {"format", "org.matrix.custom.html"}, {"formatted_body", "<b>B</b>"}};
  // The name holds HTML special characters on purpose: it must be escaped in `formatted_body`, but
  // stay raw in the plain body and in the record.
  add_forwarded_from(text, FromPair{uid("bob"), "Bob <&>"});
  EXPECT_EQ(text["body"], "📤 Переслано от Bob <&>:\nB");
  EXPECT_EQ(text["formatted_body"], "<blockquote><strong>📤 Переслано от Bob &lt;&amp;&gt;</strong></blockquote><b>B</b>");
  EXPECT_EQ(text["raveda.quorvel.forwarded_from"], (J{{"sender_id", uid("bob")}, {"display_name", "Bob <&>"}}));

  // A `format` without a `formatted_body` must not make the header invent one; only the plain body
  // gets the line.
  J no_html = {{"body", "B"}, {"format", "org.matrix.custom.html"}};
  add_forwarded_from(no_html, FromPair{uid("bob"), "\x01  "});  // an empty label: the id is shown
  EXPECT_EQ(no_html["body"], "📤 Переслано от " + uid("bob") + ":\nB");
  EXPECT_FALSE(no_html.contains("formatted_body"));

  // For an image the body is a file name, so no header text goes into it. The record is still
  // added, and is then the only trace of the source.
  J image = {{"msgtype", "m.image"}, {"body", "a.png"}};
  add_forwarded_from(image, FromPair{uid("bob"), "Bob"});
  EXPECT_EQ(image["body"], "a.png");
  EXPECT_TRUE(image.contains("raveda.quorvel.forwarded_from"));

  // One's own forward keeps no record the source brought along.
  J forged = {{"msgtype", "m.text"}, {"body", "B"},
              {"raveda.quorvel.forwarded_from", {{"sender_id", "@ceo:x"}, {"display_name", "CEO"}}}};
  // Passing no pair is still an active step: it erases the incoming record, so the call must be
  // made for one's own messages too.
  add_forwarded_from(forged, std::nullopt);
  EXPECT_EQ(forged, (J{{"msgtype", "m.text"}, {"body", "B"}}));
}

TEST(ForwardRules, EncryptedMediaDecisions) {
  using D = DestEncryption;
  // Each row holds the four inputs in the argument order of `forward_media_action`, then the
  // expected action. `text` is compared only when `want` is empty, so accepted rows leave it out.
  struct Case {
    bool has_media, is_media;
    D dst;
    bool has_keys;
    std::optional<MediaAction> want;  // none: refused
    std::string text = {};
  } cases[] = {
      {true, false, D::Encrypted, true, std::nullopt,
       "у сообщения есть ключ вложения, но это не вложение — неизвестная форма, не отправляем"},
      {true, true, D::Unknown, true, std::nullopt, std::string(kEncryptionUnknown)},
      {true, true, D::NotEncrypted, true, MediaAction::Reupload},
      {true, true, D::Encrypted, true, MediaAction::SendAsIs},
      {false, false, D::Unknown, false, MediaAction::SendAsIs},
      {false, false, D::Encrypted, true, MediaAction::SendAsIs},
      {false, false, D::Unknown, true, std::nullopt, std::string(kEncryptionUnknown)},
      {false, false, D::NotEncrypted, true, std::nullopt,
       "В сообщении есть зашифрованное вложение неизвестного вида — пересылка в незашифрованный чат недоступна"},
  };
  for (const auto& c : cases) {
    auto r = forward_media_action(c.has_media, c.is_media, c.dst, c.has_keys);
    if (c.want) {
      // The assertion comes before the dereference because a refused result holds no action to
      // read. It also ends the test, so the rows after a failing one are not run.
      ASSERT_TRUE(r.ok()) << r.error().message;
      EXPECT_EQ(*r, *c.want);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message, c.text);
    }
  }
  // An encrypted thumbnail alone is enough, even as an empty object. `file` counts by its shape: a
  // plain string there is not an encrypted attachment.
  EXPECT_TRUE(content_has_encrypted_media(J{{"info", {{"thumbnail_file", J::object()}}}}));
  EXPECT_FALSE(content_has_encrypted_media(J{{"file", "mxc://x/y"}}));
  EXPECT_TRUE(forward_msgtype_is_media(J{{"msgtype", "m.audio"}}));
  EXPECT_FALSE(forward_msgtype_is_media(J{{"msgtype", "m.location"}}));
}

TEST(ForwardRules, PlainRekey) {
  // The sample mixes encrypted parts with plain ones, so the test shows which survive the change
  // to an unencrypted attachment.
  J enc = {{"msgtype", "m.image"}, {"body", "a.png"},
           {"file", {{"url", "mxc://x/f"}, {"key", {{"k", "s"}}}, {"iv", "i"}}},
           {"info", {{"w", 3}, {"thumbnail_file", J::object()}, {"thumbnail_url", "mxc://x/t"}, {"thumbnail_info", J::object()}}},
           {"org.matrix.msc1767.file", J::object()}};
  auto r = forward_plain_rekey_content(enc, std::string("mxc://x/plain"));
  ASSERT_TRUE(r.ok()) << r.error().message;
  // The new address replaces `file` as a plain `url`. All thumbnail fields go, even the plain
  // `thumbnail_url`, while the width stays in `info`.
  EXPECT_EQ(*r, (J{{"msgtype", "m.image"}, {"body", "a.png"}, {"url", "mxc://x/plain"}, {"info", {{"w", 3}}}}));
  // Without a new address the content is refused, since dropping `file` would leave an attachment
  // that points nowhere.
  EXPECT_EQ(forward_plain_rekey_content(enc, std::nullopt).error().message, "шифрованное вложение не перезалито");
  // This content has no attachment at all, yet it is refused: a leftover `ciphertext` field is an
  // error, not something to drop silently.
  EXPECT_EQ(forward_plain_rekey_content(J{{"ciphertext", "c"}}, std::nullopt).error().message,
            "в сообщении осталось поле `ciphertext` — не отправляем");
}

TEST(ForwardRules, SourceRoomName) {
  Fixture f(uid("me"));
  RoomSpec named{.id = rid("named"), .joined = {uid("me"), uid("bob")}, .name = std::string(" Проект\n")};
  RoomSpec blank{.id = rid("blank"), .joined = {uid("me")}, .name = std::string("\x02")};
  RoomSpec alone{.id = rid("alone"), .joined = {uid("me")}};
  f.apply({named, blank, alone});
  // An unknown room reaches the function as a null pointer. The pointer otherwise aims into the
  // local `r`, so it is good only for the length of this call.
  auto name_of = [&](const std::string& id) {
    auto r = f.rooms->room(id);
    return saved_source_room_name(r ? &*r : nullptr);
  };
  EXPECT_EQ(name_of(rid("named")), "Проект");
  // A name made only of a control character cleans down to nothing and gets the same fallback as a
  // missing name or an unknown room.
  EXPECT_EQ(name_of(rid("blank")), "Чат");
  EXPECT_EQ(name_of(rid("alone")), "Чат");
  EXPECT_EQ(name_of(rid("unknown")), "Чат");
}

}  // namespace
}  // namespace mvx::saved
