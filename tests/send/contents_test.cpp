// The contents and rules the send commands build, without a server.
#include <gtest/gtest.h>

#include "send/attachments.h"
#include "send/light_sends.h"
#include "send/media_commands.h"
#include "send/text.h"

namespace mvx::send {
namespace {

// An edit carries the text twice: the outer body, marked with "* ", is for clients that do not
// know edits, and m.new_content holds the clean text for those that do.
TEST(TextContents, HtmlOnlyWhenGivenAndEditsKeepTheirFallbacks) {
  EXPECT_EQ(text_content("hi", std::nullopt), (OJson{{"msgtype", "m.text"}, {"body", "hi"}}));
  // An empty HTML string counts as no HTML, so neither format nor formatted_body appears.
  EXPECT_EQ(text_content("hi", std::string()), (OJson{{"msgtype", "m.text"}, {"body", "hi"}}));
  EXPECT_EQ(text_content("hi", std::string("<b>hi</b>")),
            (OJson{{"msgtype", "m.text"}, {"body", "hi"}, {"format", "org.matrix.custom.html"},
                   {"formatted_body", "<b>hi</b>"}}));

  // The relation is added to a content that is already built, so a reply keeps the fields
  // text_content gave it.
  const OJson reply = reply_content(text_content("yes", std::nullopt), "$e");
  EXPECT_EQ(reply["m.relates_to"], (OJson{{"m.in_reply_to", {{"event_id", "$e"}}}}));
  EXPECT_FALSE(reply.contains("m.mentions"));
  EXPECT_EQ(reply["body"], "yes");  // no quotation of the replied-to message

  const OJson edit = edit_content("new", std::nullopt, "$old");
  EXPECT_EQ(edit["body"], "* new");
  // Even without HTML the outer copy carries a format and a formatted_body made of the marker
  // alone, while m.new_content has neither field.
  EXPECT_EQ(edit["format"], "org.matrix.custom.html");
  EXPECT_EQ(edit["formatted_body"], "* ");
  EXPECT_EQ(edit["m.new_content"], (OJson{{"msgtype", "m.text"}, {"body", "new"}}));
  EXPECT_EQ(edit["m.relates_to"], (OJson{{"rel_type", "m.replace"}, {"event_id", "$old"}}));
  EXPECT_EQ(edit_content("n", std::string("<i>n</i>"), "$o")["formatted_body"], "* <i>n</i>");
}

// A caller's key is kept as it stands if it has 1 to 64 characters of the accepted set; an empty
// or absent one is replaced by a generated key of 32 characters.
TEST(Cards, TransactionIdsAndContent) {
  EXPECT_EQ(survey_card_txn(std::string(64, 'a')).value_or(""), std::string(64, 'a'));
  EXPECT_EQ(survey_card_txn(std::string("A.b_c-9")).value_or(""), "A.b_c-9");
  // If the call failed, value_or would give an empty string of size 0, so the comparison also
  // catches an error.
  EXPECT_EQ(survey_card_txn(std::string()).value_or("").size(), 32u);
  EXPECT_EQ(survey_card_txn(std::nullopt).value_or("").size(), 32u);
  struct Bad {
    std::string txn;
    size_t bytes;
  };
  // One key is a single byte too long and the others hold a character outside the set. The last is
  // one Cyrillic letter that takes two bytes in UTF-8, which shows that the message counts bytes,
  // not letters.
  for (const Bad& b : {Bad{std::string(65, 'a'), 65}, Bad{"a/b", 3}, Bad{"a b", 3}, Bad{"\xD0\xB9", 2}}) {
    auto r = survey_card_txn(b.txn);
    ASSERT_FALSE(r.ok()) << b.txn;
    EXPECT_EQ(r.error().message, "send_survey_card: негодный ключ транзакции (" + std::to_string(b.bytes) + " байт)");
  }
  const OJson survey = portal_card_content(CardKind::Survey, "Опрос", 0);
  EXPECT_EQ(survey["raveda.quorvel.portal.survey"], (OJson{{"id", 0}}));
  // The JSON comparison above treats signed and unsigned numbers of equal value as equal, so the
  // stored type needs its own check.
  EXPECT_TRUE(survey["raveda.quorvel.portal.survey"]["id"].is_number_unsigned());
  EXPECT_TRUE(portal_card_content(CardKind::Event, "x", 7).contains("raveda.quorvel.portal.event"));
  EXPECT_EQ(callback_content("d", "$e"),
            (OJson{{"data", "d"}, {"m.relates_to", {{"rel_type", "m.reference"}, {"event_id", "$e"}}}}));
}

TEST(Attachments, TypesNamesAndTimeouts) {
  struct Meta {
    const char* path;
    bool as_file;
    const char* name;
    const char* mime;
  };
  // The type comes from the extension without regard to case, unless as_file is set, which forces
  // the generic type but keeps the name. A path ending in a slash has no last component, so the
  // name falls back to "file".
  for (const Meta& m : {Meta{"/d/Photo.JPG", false, "Photo.JPG", "image/jpeg"},
                        Meta{"/d/Photo.JPG", true, "Photo.JPG", "application/octet-stream"},
                        Meta{"/d/a.tar.gz", false, "a.tar.gz", "application/octet-stream"},
                        Meta{"/d/README", false, "README", "application/octet-stream"},
                        Meta{"/d/v.mov", false, "v.mov", "video/quicktime"},
                        Meta{"/d/s.m4a", false, "s.m4a", "audio/mp4"},
                        Meta{"/d/", false, "file", "application/octet-stream"}}) {
    const FileMeta fm = file_path_send_meta(m.path, m.as_file);
    EXPECT_EQ(fm.filename, m.name) << m.path;
    EXPECT_EQ(fm.mime, m.mime) << m.path;
  }
  EXPECT_EQ(msgtype_for_mime("image/heic"), "m.image");
  EXPECT_EQ(msgtype_for_mime("audio/ogg"), "m.audio");
  EXPECT_EQ(msgtype_for_mime("video/mp4"), "m.video");
  EXPECT_EQ(msgtype_for_mime("application/pdf"), "m.file");
  // The slash is part of the match: a type that merely starts with "image" is sent as a plain
  // file.
  EXPECT_EQ(msgtype_for_mime("imagefoo"), "m.file");
  for (const char* ok : {"image/png", "text/plain; charset=utf-8", "application/vnd.ms-excel"})
    EXPECT_TRUE(is_valid_mime(ok)) << ok;
  // Both halves around the slash must be present, a blank inside the subtype is refused, and a
  // parameter needs a value after its name.
  for (const char* bad : {"", "png", "image/", "/png", "image/p ng", "text/plain; charset"})
    EXPECT_FALSE(is_valid_mime(bad)) << bad;
  // 200,000,000 bytes in 1600 seconds is 125,000 bytes a second. At that rate 1000 bytes would get
  // a fraction of a second, so small uploads are held up to a floor of 300 seconds.
  EXPECT_EQ(upload_timeout(200'000'000), std::chrono::seconds(1600));
  EXPECT_EQ(upload_timeout(1000), std::chrono::seconds(300));
}

TEST(Attachments, CaptionRuleAndContent) {
  // A caption of blanks counts as none: the body is then the file name, and the filename field is
  // left out.
  const OJson spaces = media_content("image/png", "a.png", 3, std::string("   "), "url", "mxc://s/m");
  EXPECT_EQ(spaces["body"], "a.png");
  EXPECT_FALSE(spaces.contains("filename"));
  EXPECT_EQ(spaces["info"], (OJson{{"mimetype", "image/png"}, {"size", 3}}));
  // A real caption is trimmed and takes the body, which moves the file name into its own field.
  const OJson captioned = media_content("application/pdf", "r.pdf", 1, std::string("  отчёт "), "url", "mxc://s/m");
  EXPECT_EQ(captioned["body"], "отчёт");
  EXPECT_EQ(captioned["filename"], "r.pdf");
  EXPECT_EQ(captioned["msgtype"], "m.file");

  // These two variables go through three calls in a row, each starting from what the last one
  // left. A set filename means that the body is a caption; an unset one means that the body is
  // itself the file name.
  std::string body = "old caption";
  std::optional<std::string> filename = "f.png";
  apply_caption(body, filename, "new");
  EXPECT_EQ(body, "new");
  EXPECT_EQ(filename, "f.png");
  // Removing the caption moves the file name back into the body and clears the field; otherwise
  // the name would be lost.
  apply_caption(body, filename, "");
  EXPECT_EQ(body, "f.png");
  EXPECT_FALSE(filename);
  apply_caption(body, filename, "c");  // the body was the file name
  EXPECT_EQ(filename, "f.png");
}

TEST(Attachments, ImageSignatures) {
  EXPECT_EQ(sniff_image("\xFF\xD8\xFF"), "image/jpeg");
  EXPECT_EQ(sniff_image(std::string("\x89PNG\r\n\x1A\n", 8)), "image/png");
  EXPECT_EQ(sniff_image("GIF87a"), "image/gif");
  // The zero bytes would end a plain C string early, so the length is given. Thirteen bytes are
  // recognised here and the bare 12-byte header below is not, though thumbnail_mime accepts those
  // 12.
  EXPECT_EQ(sniff_image(std::string("RIFF\0\0\0\0WEBPV", 13)), "image/webp");
  EXPECT_FALSE(sniff_image(std::string("RIFF\0\0\0\0WEBP", 12)));
  EXPECT_FALSE(sniff_image("\xFF\xD8"));
  EXPECT_FALSE(sniff_image("%PDF-1.4"));
}

// Without bytes, the declared type is used, with the two m4a spellings turned into audio/mp4; if
// none is declared, the kind of message picks the default.
TEST(MediaTypes, ByMessageAndByThumbnailBytes) {
  EXPECT_EQ(media_mime("m.room.message", "m.audio", {{"info", {{"mimetype", "audio/x-m4a"}}}}), "audio/mp4");
  EXPECT_EQ(media_mime("m.room.message", "m.audio", {{"info", {{"mimetype", "audio/m4a"}}}}), "audio/mp4");
  EXPECT_EQ(media_mime("m.room.message", "m.audio", {{"info", {{"mimetype", "audio/ogg"}}}}), "audio/ogg");
  EXPECT_EQ(media_mime("m.room.message", "m.image", OJson::object()), "image/jpeg");
  EXPECT_EQ(media_mime("m.room.message", "m.video", OJson::object()), "video/mp4");
  EXPECT_EQ(media_mime("m.room.message", "m.file", OJson::object()), "application/octet-stream");
  EXPECT_EQ(media_mime("m.sticker", "", {{"info", OJson::object()}}), "image/webp");
  EXPECT_EQ(media_mime("m.room.message", "m.video", {{"info", {{"mimetype", "video/webm"}}}}), "video/webm");
  // A type the sender could use to choose what the data: URL is: the bytes decide instead.
  struct Case {
    const char* msgtype;
    const char* declared;
    std::string bytes;
    const char* mime;
  };
  const std::string png("\x89PNG\r\n\x1A\n", 8);
  // A declared type that is not accepted gives way to the signature in the bytes, and failing that
  // to the default of the message type. Thus text/html with PNG bytes becomes image/png, and
  // text/html with an ID3 tag becomes audio/mpeg. An accepted type keeps its own spelling, as
  // IMAGE/PNG does, and a PDF sent as a file gets the generic type.
  const Case cases[] = {
      {"m.image", "text/html,<script>x()</script>", png, "image/png"},
      {"m.image", "image/png;base64,PHNjcmlwdD4", "<html>", "image/jpeg"},  // nothing sniffed: the default
      {"m.image", "image/svg+xml", "<svg/>", "image/svg+xml"},
      {"m.image", "IMAGE/PNG", png, "IMAGE/PNG"},
      {"m.video", "video/mp4 ", std::string("\0\0\0\x18" "ftypmp42", 12), "video/mp4"},
      {"m.audio", "audio/ogg; codecs=opus", "OggS....", "audio/ogg"},
      {"m.audio", "audio/x-m4a", "", "audio/mp4"},
      {"m.file", "application/pdf", "%PDF-1.4", "application/octet-stream"},
      {"m.file", "text/html", "ID3....", "audio/mpeg"},
      {"m.file", "image/", png, "image/png"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(media_mime("m.room.message", c.msgtype, {{"info", {{"mimetype", c.declared}}}}, c.bytes), c.mime)
        << c.declared;
  // The byte "x" matches no signature, so the sticker falls back to its own default, not to the
  // JPEG of images.
  EXPECT_EQ(media_mime("m.sticker", "", {{"info", {{"mimetype", "text/html"}}}}, "x"), "image/webp");

  // The first four bytes are enough for PNG here, while two are not; whatever is not recognised,
  // such as the "BM" below, is labelled JPEG.
  EXPECT_EQ(thumbnail_mime("\x89PNG...."), "image/png");
  EXPECT_EQ(thumbnail_mime("\xFF\xD8\xFF\xE0"), "image/jpeg");
  EXPECT_EQ(thumbnail_mime("GIF89a"), "image/gif");
  EXPECT_EQ(thumbnail_mime(std::string("RIFF\0\0\0\0WEBP", 12)), "image/webp");
  EXPECT_EQ(thumbnail_mime("BM.."), "image/jpeg");
  EXPECT_EQ(thumbnail_mime("\x89P"), "image/jpeg");

  // The side is held between 16 and 1600, so 8 is raised and 5000 lowered; 320 lies inside and
  // stays, and no size at all gives 96.
  EXPECT_EQ(thumbnail_side(8), 16);
  EXPECT_EQ(thumbnail_side(5000), 1600);
  EXPECT_EQ(thumbnail_side(std::nullopt), 96);
  EXPECT_EQ(thumbnail_side(320), 320);
}

}  // namespace
}  // namespace mvx::send
