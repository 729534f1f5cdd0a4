/*
 * Shapes the content of a forward as plain JSON edits and makes the two homeserver reads that
 * forwarding and saving depend on. forward_event_inner first strips what belongs to the source
 * room, then adds the origin header and record, so the quote removal works on the text as the
 * source wrote it. The media and key tests together with the destination's encryption feed
 * forward_media_action, and a Reupload answer leads to forward_plain_rekey_content once the new
 * url exists. Nothing is kept between calls. The network reads return a failure or none instead of
 * guessing, so callers can tell "no" from "not known".
 */
#include "saved/forward_rules.h"

#include <cstdio>

#include <fmt/format.h>

#include "platform/matrix/relations_actions.h"
#include "sync/channelsign.h"
#include "sync/people.h"

namespace mvx::saved {

using matrix::member;
using matrix::object_member;
using matrix::string_member;

namespace {

using namespace std::chrono_literals;

constexpr auto kEncryptionReadTimeout = 8s;
constexpr auto kEditPageTimeout = 8s;
// With 100 events a page this reads at most 300 edits.
constexpr int kEditPages = 3;
constexpr int kEditPageSize = 100;
constexpr std::string_view kHtmlFormat = "org.matrix.custom.html";

// A missing or non-string msgtype counts as text, so content of an odd shape still loses its quote
// and gets the header.
bool is_text_msgtype(const Json& content) {
  const Json* t = member(content, "msgtype");
  if (!t || !t->is_string()) return true;
  const auto& s = t->get_ref<const std::string&>();
  return s == "m.text" || s == "m.emote" || s == "m.notice";
}

}  // namespace

void forward_strip_source_fields(Json& content) {
  if (!content.is_object()) return;
  // A reply's quote of the message it answered belongs to the source room; with the relation
  // gone it would show a third party's text as if the forwarded message said it.
  if (is_text_msgtype(content)) {
    // Has to run before the erase loop below, because the relation is what marks the content as a
    // reply.
    TextParts text = reply_stripped_text(content, member(content, "m.relates_to"));
    if (content.contains("body") && content["body"].is_string()) content["body"] = text.body;
    if (text.html) {
      // Empty HTML means nothing was left after the quote, so both keys go and the plain body
      // stands alone. No HTML at all leaves the two keys as they were.
      if (text.html->empty()) {
        content.erase("format");
        content.erase("formatted_body");
      } else {
        content["formatted_body"] = *text.html;
      }
    }
  }
  for (auto key : {"m.relates_to", "m.new_content", "m.mentions"}) content.erase(key);
  content.erase(std::string(kSignedKey));
}

bool forward_msgtype_is_media(const Json& content) {
  auto t = string_member(content, "msgtype");
  return t && is_media_msgtype(*t);
}

bool content_has_encrypted_media(const Json& content) {
  if (object_member(content, "file")) return true;
  const Json* info = object_member(content, "info");
  return info && object_member(*info, "thumbnail_file");
}

// Works on a copy, so the caller's content is unchanged when an error comes back.
Result<Json> forward_plain_rekey_content(const Json& content, const std::optional<std::string>& url) {
  if (!content.is_object()) return make_error("content не объект");
  Json out = content;
  // The url is required only if a "file" was really removed. Content whose thumbnail alone was
  // encrypted passes with no url given and keeps the "url" it already had.
  if (out.erase("file") > 0) {
    if (!url) return make_error("шифрованное вложение не перезалито");
    out["url"] = *url;
  }
  if (auto it = out.find("info"); it != out.end() && it->is_object()) {
    if (it->erase("thumbnail_file") > 0) {
      // Only one url comes in, for the main file, so the thumbnail's remaining fields would
      // describe an image the copy no longer has. A thumbnail without "thumbnail_file" is kept.
      it->erase("thumbnail_url");
      it->erase("thumbnail_info");
    }
  }
  out.erase("org.matrix.msc1767.file");
  // Key material in a place not handled above turns into an error here instead of leaving with the
  // result.
  MVX_TRY(saved_assert_no_secrets(out));
  return out;
}

std::optional<FromPair> forward_from_pair(const Json& event, std::string_view me,
                                          const std::optional<FromPair>& attribution,
                                          const matrix::sync::RoomStore* rooms, std::string_view source_room) {
  if (attribution) return attribution;
  auto sender = string_member(event, "sender");
  // No pair makes add_forwarded_from erase the record. An attribution is returned before this
  // test, so it holds for one's own message too.
  if (!sender || *sender == me) return std::nullopt;
  // An id that does not parse is not looked up among the members; its localpart serves as the
  // name.
  if (!matrix::UserId::parse(*sender).ok()) return FromPair{*sender, sync::localpart(*sender)};
  std::optional<std::string> name;
  if (rooms)
    if (auto room = rooms->room(source_room))
      if (auto m = room->info().member(*sender)) name = sync::clean_display_name(m->display_name);
  return FromPair{*sender, name.value_or(sync::localpart(*sender))};
}

void add_forwarded_from(Json& content, const std::optional<FromPair>& pair) {
  if (!content.is_object()) return;
  const std::string key(kForwardedFromKey);
  if (!pair) {
    content.erase(key);  // never a record the source brought along
    return;
  }
  // A name that forward_label_text reduces to nothing is replaced by the sender id, and both the
  // plain label and the HTML one are then made from that same choice.
  const std::string& name = sync::channelsign::forward_label_text(pair->name).empty() ? pair->sender_id : pair->name;
  const std::string label = sync::channelsign::forward_label_text(name);
  if (label.empty()) {
    content.erase(key);
    return;
  }
  // Other msgtypes get the record only, with their body untouched. For a text, label "Аня" and
  // body "Привет" give "📤 Переслано от Аня:", a line break and "Привет".
  if (is_text_msgtype(content)) {
    if (auto body = string_member(content, "body")) content["body"] = fmt::format("📤 Переслано от {}:\n{}", label, *body);
    if (string_member(content, "format") == kHtmlFormat)
      if (auto html = string_member(content, "formatted_body"))
        content["formatted_body"] = fmt::format("<blockquote><strong>📤 Переслано от {}</strong></blockquote>{}",
                                                sync::channelsign::forward_label_html(name), *html);
  }
  content[key] = Json{{"sender_id", pair->sender_id}, {"display_name", label}};
}

// Without media or keys the answer is SendAsIs even for an Unknown destination; the caller relies
// on this, as it reads the encryption only when keys are present. Known media goes as it is into
// an encrypted room, is re-uploaded for one that is not, and fails on Unknown. Keys outside the
// known media fields may only go to an encrypted room, since there is no attachment of a known
// form to re-upload.
Result<MediaAction> forward_media_action(bool has_media, bool is_media, DestEncryption dst, bool has_keys) {
  if (has_media) {
    // For example, an "m.text" with a "file" object is refused whatever the destination.
    if (!is_media) return make_error("у сообщения есть ключ вложения, но это не вложение — неизвестная форма, не отправляем");
    if (dst == DestEncryption::Unknown) return make_error(std::string(kEncryptionUnknown));
    return dst == DestEncryption::NotEncrypted ? MediaAction::Reupload : MediaAction::SendAsIs;
  }
  if (!has_keys || dst == DestEncryption::Encrypted) return MediaAction::SendAsIs;
  if (dst == DestEncryption::Unknown) return make_error(std::string(kEncryptionUnknown));
  return make_error(
      "В сообщении есть зашифрованное вложение неизвестного вида — пересылка в незашифрованный чат недоступна");
}

Result<bool> dst_encryption_fresh(const Context& ctx, matrix::Client& client, std::string_view room,
                                  const matrix::sync::RoomStore* rooms) {
  // A room once seen encrypted stays encrypted: a server that answers otherwise is not believed.
  if (rooms)
    if (auto known = rooms->room(room); known && known->info().encryption_state() == matrix::sync::EncryptionState::Encrypted)
      return true;
  matrix::ApiRequest req;
  req.path = {"_matrix", "client", "v3", "rooms", std::string(room), "state", "m.room.encryption", ""};
  req.timeout = kEncryptionReadTimeout;
  auto resp = client.send(ctx.with_timeout(kEncryptionReadTimeout), req);
  if (!resp.ok()) {
    // The one failure read as "not encrypted". A timeout or another HTTP error stays an error, so
    // a failed read cannot lead to a plain send.
    if (resp.error().is(ErrorKind::Http) && resp.error().errcode == "M_NOT_FOUND") return false;
    return make_error(fmt::format("m.room.encryption {} не прочитан: {}", room, resp.error().message));
  }
  auto body = matrix::parse_json(resp->body, "m.room.encryption");
  auto algorithm = body.ok() ? string_member(*body, "algorithm") : std::nullopt;
  if (!algorithm)
    return make_error(fmt::format("m.room.encryption {}: ответ не разобран: {}", room,
                                  body.ok() ? std::string("нет algorithm") : body.error().message));
  // An error and not false: the room does have an encryption event, so it must not be treated as a
  // plain one.
  if (*algorithm != "m.megolm.v1.aes-sha2") return make_error(fmt::format("m.room.encryption {}: неподдерживаемый алгоритм", room));
  return true;
}

std::string saved_source_room_name(const matrix::sync::Room* room) {
  constexpr std::string_view kFallback = "Чат";
  if (!room) return std::string(kFallback);
  using Kind = matrix::sync::RoomDisplayName::Kind;
  const auto dn = room->display_name();
  if (dn.kind == Kind::Named || dn.kind == Kind::Aliased || dn.kind == Kind::Calculated) {
    std::string clean = saved_clean_name(dn.text);
    return clean.empty() ? std::string(kFallback) : clean;
  }
  // Reached only for the other kinds of display name; a computed name that cleans to nothing has
  // already returned the fallback.
  if (auto name = room->info().explicit_name()) {
    std::string clean = saved_clean_name(*name);
    if (!clean.empty()) return clean;
  }
  return std::string(kFallback);
}

// An empty list means the edits were read to the end and there are none, while no list means they
// are not fully known. Pages come oldest first, so a partial list would lack exactly the newest
// edits and is dropped.
std::optional<std::vector<Json>> saved_fetch_edits(const Context& ctx, matrix::Client& client,
                                                   const std::string& room, const std::string& event) {
  auto room_id = matrix::RoomId::parse(room);
  auto event_id = matrix::EventId::parse(event);
  if (!room_id.ok() || !event_id.ok()) return std::nullopt;
  std::vector<Json> out;
  std::optional<std::string> from;
  for (int page = 0; page < kEditPages; ++page) {
    matrix::RelationsOptions opt{.rel_type = std::string("m.replace"), .dir = matrix::Direction::Forward,
                                 .from = from, .limit = kEditPageSize};
    const Context bounded = ctx.with_timeout(kEditPageTimeout);
    auto got = matrix::get_relations(bounded, client, *room_id, *event_id, opt);
    if (!got.ok()) {
      // Tells the page's own time limit from the caller's context ending; only the log line
      // differs.
      if (bounded.expired() && !ctx.done())
        std::fprintf(stderr, "[saved] страница правок не уложилась в %dс\n", 8);
      else
        std::fprintf(stderr, "[saved] правки не прочитаны (%s)\n", got.error().message.c_str());
      return std::nullopt;
    }
    for (const auto& ev : got->chunk) out.push_back(ev.effective().json());
    if (!got->next_batch) return out;
    from = got->next_batch;
  }
  // Reached when the third page still names a next batch.
  std::fprintf(stderr, "[saved] правок больше %d страниц — список неполон\n", kEditPages);
  return std::nullopt;
}

}  // namespace mvx::saved
