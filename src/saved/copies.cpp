/*
 * Decides whether and how a message can be copied into the saved-messages room, and builds the
 * content of the copy. The content is put together from chosen fields instead of being cloned,
 * then searched for leftover encryption data before it is returned. Other functions work out which
 * edit is the latest, how an attachment must travel and whether the send may go ahead. They keep
 * no state between calls and judge what the caller has already read, and missing knowledge mostly
 * ends in a refusal.
 */
#include "saved/copies.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "send/pipeline.h"
#include "sync/forum_text.h"
#include "timeline/content_readers.h"

namespace mvx::saved {

using matrix::member;
using matrix::object_member;
using matrix::string_member;

namespace {

constexpr std::string_view kHtmlFormat = "org.matrix.custom.html";

// Accepts a null pointer, so the result of a member lookup can be passed straight in.
bool is_mxc(const Json* v) {
  if (!v || !v->is_string()) return false;
  const auto& s = v->get_ref<const std::string&>();
  return s.size() >= 6 && s.compare(0, 6, "mxc://") == 0;
}

bool contains_ci(std::string_view hay, std::string_view needle) {
  auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end(), [](char a, char b) {
    // The casts matter: std::tolower is undefined for negative values, which a plain char can hold
    // for non-ASCII bytes.
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
  return it != hay.end();
}

// The standard reply quote line: "> <@user:server> text".
bool starts_with_reply_quote(std::string_view body) {
  std::string_view first = body.substr(0, body.find('\n'));
  if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
  if (first.substr(0, 4) != "> <@") return false;
  const std::string_view rest = first.substr(4);
  const size_t gt = rest.find('>');
  if (gt == std::string_view::npos) return false;
  // "> <@ann:example.org> hi" matches because a colon stands before the closing bracket. "> <@ann>
  // hi" does not and is kept as the writer's own quote.
  return rest.substr(0, gt).find(':') != std::string_view::npos;
}

const Json* nested(const Json& v, std::initializer_list<std::string_view> keys) {
  const Json* cur = &v;
  for (auto k : keys) {
    cur = member(*cur, k);
    if (!cur) return nullptr;
  }
  return cur;
}

}  // namespace

// Missing optional values are written as null, so a reader finds the same six keys in every copy.
Json SavedSourceMeta::to_json() const {
  return Json{{"room_id", room_id},
              {"room_name", room_name},
              {"room_avatar", room_avatar ? Json(*room_avatar) : Json(nullptr)},
              {"sender_id", sender_id},
              {"sender_name", sender_name ? Json(*sender_name) : Json(nullptr)},
              {"orig_ts", orig_ts}};
}

bool is_media_msgtype(std::string_view t) { return t == "m.image" || t == "m.video" || t == "m.audio" || t == "m.file"; }

Result<std::string> saved_target_msgtype(std::optional<std::string_view> event_type, const Json& content) {
  // A sticker event carries no msgtype of its own, so it is settled before that field is required.
  if (event_type == "m.sticker") return std::string("m.image");
  if (event_type != "m.room.message") return make_error(std::string(kNotSaveable));
  auto msgtype = string_member(content, "msgtype");
  if (!msgtype) return make_error(std::string(kNotSaveable));
  // Notices and emotes are saved as ordinary text, so the copy no longer shows which they were.
  if (*msgtype == "m.text" || *msgtype == "m.notice" || *msgtype == "m.emote") return std::string("m.text");
  if (is_media_msgtype(*msgtype)) return *msgtype;
  return make_error(std::string(kNotSaveable));
}

// Chooses how the attachment travels. Content without encrypted parts is settled first, so an
// unknown destination matters only when a file or thumbnail is encrypted.
Result<AttachmentPlan> saved_attachment_plan(std::string_view target, const Json& content, DestEncryption dest) {
  const bool file_encrypted = object_member(content, "file") != nullptr;
  const Json* info = object_member(content, "info");
  const bool thumb_encrypted = info && object_member(*info, "thumbnail_file") != nullptr;
  const bool encrypted = file_encrypted || thumb_encrypted;
  if (!is_media_msgtype(target)) {
    if (encrypted) return make_error("у текстового сообщения есть ключ вложения — неизвестная форма, не отправляем");
    return AttachmentPlan::Text;
  }
  if (!encrypted) return AttachmentPlan::Plain;
  switch (dest) {
    case DestEncryption::Unknown: return make_error(std::string(kEncryptionUnknown));
    case DestEncryption::Encrypted:
      // Only the thumbnail is encrypted, so the main file keeps its plain url; build_saved_content
      // then leaves the thumbnail out.
      if (!file_encrypted) return AttachmentPlan::EncryptedThumbnailOnly;
      return AttachmentPlan::ReuploadEncrypted;
    case DestEncryption::NotEncrypted: return AttachmentPlan::Reupload;
  }
  return AttachmentPlan::Reupload;
}

bool saved_final_read_needed(AttachmentPlan plan, bool has_engine) {
  // A re-upload was prepared for one state of the room, so that state must be read again. Without
  // an engine the read is needed for text too, since an encrypted room could not be served.
  return plan == AttachmentPlan::Reupload || plan == AttachmentPlan::ReuploadEncrypted || !has_engine;
}

std::optional<FinalRefusal> saved_final_encryption_check(AttachmentPlan plan, bool has_engine,
                                                         const Result<bool>& encrypted_now) {
  // An unreadable state refuses every plan, before any comparison is made.
  if (!encrypted_now.ok()) return FinalRefusal{std::string(kEncryptionUnknown)};
  const bool encrypted = *encrypted_now;
  // The file was prepared for an unencrypted room that is now encrypted. The next test covers the
  // opposite change.
  if (plan == AttachmentPlan::Reupload && encrypted) return FinalRefusal{std::string(kSavedRoomEncryptionChanged), true};
  if (plan == AttachmentPlan::ReuploadEncrypted && !encrypted)
    return FinalRefusal{std::string(kSavedRoomEncryptionChanged)};
  if (encrypted && !has_engine) return FinalRefusal{std::string(send::kEncryptionNotReady)};
  return std::nullopt;
}

void saved_copy_fields(Json& target, const Json& source, const std::vector<std::string_view>& names) {
  if (!source.is_object()) return;
  for (auto name : names) {
    const Json* v = member(source, name);
    if (!v) continue;
    // Values of the wrong type are silently skipped: {"w": "640", "h": 480} copies only h. Any new
    // name that does not hold a number needs its own rule here.
    const bool fits = name == "mimetype" ? v->is_string() : v->is_number();
    if (fits) target[std::string(name)] = *v;
  }
}

std::string saved_clean_name(std::string_view text) {
  std::u32string cps = sync::text::decode_utf8(text);
  // Control characters and line separators become spaces before trimming, so those at the ends
  // vanish and the name stays on one line.
  for (char32_t& cp : cps)
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029) cp = U' ';
  auto trim = [](std::u32string& s) {
    size_t b = 0, e = s.size();
    while (b < e && sync::text::is_unicode_space(s[b])) ++b;
    while (e > b && sync::text::is_unicode_space(s[e - 1])) --e;
    s = s.substr(b, e - b);
  };
  trim(cps);
  // The limit counts code points, so a UTF-8 sequence is never split. 80 pass unchanged; 81 become
  // the first 79 plus an ellipsis, or fewer if spaces stood at the cut.
  if (cps.size() > 80) {
    cps.resize(79);
    while (!cps.empty() && sync::text::is_unicode_space(cps.back())) cps.pop_back();
    cps.push_back(U'\u2026');
  }
  return sync::text::encode_utf8(cps);
}

// Walks the whole value and stops at the first finding. Scalars pass.
Status saved_assert_no_secrets(const Json& value) {
  if (value.is_array()) {
    for (const auto& e : value) MVX_TRY(saved_assert_no_secrets(e));
    return {};
  }
  if (!value.is_object()) return {};
  // The two names together mark an attachment key; either one alone is allowed.
  if (value.contains("key") && value.contains("iv")) return make_error("в сообщении остался ключ вложения — не отправляем");
  // Presence is enough, so even a null `file` stops the send.
  for (auto key : {"file", "thumbnail_file", "ciphertext", "session_id"})
    if (value.contains(key)) return make_error(fmt::format("в сообщении осталось поле `{}` — не отправляем", key));
  for (const auto& [k, v] : value.items()) MVX_TRY(saved_assert_no_secrets(v));
  return {};
}

TextParts reply_stripped_text(const Json& content, const Json* rel) {
  TextParts out;
  out.body = string_member(content, "body").value_or("");
  if (string_member(content, "format") == kHtmlFormat) out.html = string_member(content, "formatted_body");
  bool reply = false;
  if (rel && rel->is_object() && rel->contains("m.in_reply_to")) {
    // A thread message may carry a reply relation only as a fallback for clients without threads.
    // It is not a real reply, so its text must stay whole.
    const bool falling_back_thread =
        string_member(*rel, "rel_type") == "m.thread" && matrix::bool_member(*rel, "is_falling_back") == true;
    reply = !falling_back_thread;
  }
  // An mx-reply tag in the HTML is proof enough even when the relation is missing.
  const bool strip = reply || (out.html && contains_ci(*out.html, "<mx-reply"));
  if (!strip) return out;
  // Checked first so that a reply opening with the writer's own "> " quote does not lose it.
  if (starts_with_reply_quote(out.body)) {
    out.body = timeline::strip_reply_fallback(out.body);
    // The blank line that separates the quote from the reply goes with the quote.
    if (out.body.starts_with('\n')) out.body.erase(0, 1);
  }
  if (out.html) out.html = timeline::strip_reply_fallback_html(*out.html);
  return out;
}

Result<Json> build_saved_content(std::optional<std::string_view> event_type, const Json& content,
                                 const SavedSourceMeta& meta, const std::optional<std::string>& url,
                                 const std::optional<Json>& relates_to) {
  const std::string target = MVX_TRY(saved_target_msgtype(event_type, content));
  if (!content.is_object()) return make_error("content не объект");
  Json out = Json::object();
  out["msgtype"] = target;
  if (target == "m.text") {
    // A relation passed by the caller wins over the one in the content, which helps when the
    // content itself has none. It only steers quote stripping and is not written to the copy.
    const Json* rel = relates_to ? &*relates_to : member(content, "m.relates_to");
    TextParts text = reply_stripped_text(content, rel);
    out["body"] = std::move(text.body);
    if (text.html && !text.html->empty()) {
      out["format"] = kHtmlFormat;
      out["formatted_body"] = std::move(*text.html);
    }
  } else {
    out["body"] = string_member(content, "body").value_or("");
    if (auto fname = string_member(content, "filename"); fname && !fname->empty()) out["filename"] = *fname;
    // An encrypted source needs the address of its re-uploaded copy; the `file` object with its
    // key is not carried over.
    if (content.contains("file")) {
      if (!url) return make_error("шифрованное вложение не перезалито");
      out["url"] = *url;
    } else {
      const Json* u = member(content, "url");
      if (!is_mxc(u)) return make_error("у вложения нет url");
      out["url"] = *u;
    }
    if (const Json* info = object_member(content, "info")) {
      Json ni = Json::object();
      saved_copy_fields(ni, *info, {"mimetype", "size", "w", "h", "duration"});
      // An encrypted thumbnail is dropped along with its description, as its key must not reach
      // the copy.
      if (!info->contains("thumbnail_file")) {
        const Json* tu = member(*info, "thumbnail_url");
        if (is_mxc(tu)) {
          ni["thumbnail_url"] = *tu;
          if (const Json* ti = object_member(*info, "thumbnail_info")) {
            Json nti = Json::object();
            saved_copy_fields(nti, *ti, {"mimetype", "size", "w", "h"});
            if (!nti.empty()) ni["thumbnail_info"] = nti;
          }
        }
      }
      if (!ni.empty()) out["info"] = ni;
    }
    if (target == "m.audio") {
      if (const Json* a = object_member(content, "org.matrix.msc1767.audio")) {
        Json na = Json::object();
        saved_copy_fields(na, *a, {"duration"});
        if (const Json* w = member(*a, "waveform"); w && w->is_array() &&
                                                    std::all_of(w->begin(), w->end(), [](const Json& x) { return x.is_number(); }))
          na["waveform"] = *w;
        if (!na.empty()) out["org.matrix.msc1767.audio"] = na;
      }
      // Only the marker's presence is kept; whatever the source stored in it is replaced by an
      // empty object.
      if (content.contains("org.matrix.msc3245.voice")) out["org.matrix.msc3245.voice"] = Json::object();
    }
  }
  out[std::string(kSavedSourceKey)] = meta.to_json();
  // Runs last so that it sees the finished content, source details included.
  MVX_TRY(saved_assert_no_secrets(out));
  return out;
}

// Only the original sender's replacement of this very event counts; a missing sender or id fails
// the match.
bool saved_edit_targets(const Json& edit, std::string_view event_id, std::string_view sender) {
  if (string_member(edit, "sender") != sender) return false;
  const Json* rel = nested(edit, {"content", "m.relates_to"});
  if (!rel) return false;
  return string_member(*rel, "rel_type") == "m.replace" && string_member(*rel, "event_id") == event_id;
}

bool saved_event_has_edit_hint(const Json& event) {
  const Json* r = nested(event, {"unsigned", "m.relations"});
  if (!r || !r->is_object()) return false;
  auto it = r->find("m.replace");
  return it != r->end() && !it->is_null();
}

namespace {
std::optional<std::string> server_latest_edit_id(const Json& event) {
  const Json* r = nested(event, {"unsigned", "m.relations", "m.replace"});
  return r ? string_member(*r, "event_id") : std::nullopt;
}
}  // namespace

// An edited message needs both ids present and equal: $e1 in the timeline against $e2 from the
// server gives false. An unedited one needs the server to show no edit at all.
bool saved_timeline_source_trusted(bool edited, const std::optional<Json>& latest_edit, const Json& fetched) {
  if (edited) {
    if (!latest_edit) return false;
    auto mine = string_member(*latest_edit, "event_id");
    auto server = server_latest_edit_id(fetched);
    return mine && server && *mine == *server;
  }
  return !saved_event_has_edit_hint(fetched);
}

// Has three outcomes: the new content, an empty optional for "not edited", or an error when the
// latest edit cannot be established.
Result<std::optional<Json>> saved_latest_edit_content(const Json& event, const SavedEditSource& source) {
  auto id = string_member(event, "event_id");
  if (!id) return make_error("нет event_id");
  auto sender = string_member(event, "sender");
  if (!sender) return make_error("нет sender");
  const Error e = make_error(std::string(kLatestEditUnknown));
  auto new_content_of = [&](const Json& edit) -> const Json* {
    const Json* nc = nested(edit, {"content", "m.new_content"});
    return nc && nc->is_object() ? nc : nullptr;
  };
  if (const auto* fetched = std::get_if<EditsFetched>(&source)) {
    if (!fetched->edits) return e;
    // Reads from the back, so the list must run from oldest to newest. The first match decides: if
    // its content is unreadable, the result is an error and not an older edit.
    for (auto it = fetched->edits->rbegin(); it != fetched->edits->rend(); ++it) {
      if (!saved_edit_targets(*it, *id, *sender)) continue;
      const Json* nc = new_content_of(*it);
      if (string_member(*it, "type") == "m.room.message" && nc) return std::optional<Json>(*nc);
      return e;
    }
    // The event says it was edited but no listed edit matched, so calling it unedited would save
    // outdated text.
    if (saved_event_has_edit_hint(event)) return e;
    return std::optional<Json>();
  }
  if (const auto* tl = std::get_if<EditsFromTimeline>(&source)) {
    if (tl->edited) {
      auto server = server_latest_edit_id(event);
      auto latest_id = tl->latest_edit ? string_member(*tl->latest_edit, "event_id") : std::nullopt;
      // A different server id is an error, but a server that names none leaves the timeline's edit
      // in use.
      if (server && server != latest_id) return e;
      if (tl->latest_edit && saved_edit_targets(*tl->latest_edit, *id, *sender))
        if (const Json* nc = new_content_of(*tl->latest_edit)) return std::optional<Json>(*nc);
      return e;
    }
    if (saved_event_has_edit_hint(event)) return e;
    return std::optional<Json>();
  }
  return std::optional<Json>();
}

// A send needs a current session and two verdicts of Mine. An outsider yields NotSolo only in the
// second verdict; in the first it yields NotConfirmed.
Result<SendGate> saved_send_gate(const SavedVerdict& first, bool session_current,
                                 const std::optional<Result<SavedVerdict>>& second) {
  if (!session_current) return SendGate::StaleSession;
  if (first.kind != SavedVerdict::Mine) return SendGate::NotConfirmed;
  if (!second) return SendGate::NotConfirmed;
  // A failed second check is passed on as an error, so the caller can tell it from a refusal.
  if (!second->ok()) return second->error();
  switch ((*second)->kind) {
    case SavedVerdict::Mine: return SendGate::Go;
    case SavedVerdict::Outsider: return SendGate::NotSolo;
    case SavedVerdict::NotMine: return SendGate::NotConfirmed;
  }
  return SendGate::NotConfirmed;
}

}  // namespace mvx::saved
