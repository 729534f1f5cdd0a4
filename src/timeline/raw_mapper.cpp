/*
 * Turns a page of event JSON into chat rows in two passes over the events and several over the
 * rows. The first pass gathers reactions, edits and call data by the event or call they belong to,
 * so the result does not depend on a target being seen before what refers to it. The second builds
 * the rows. The row passes depend on their order: edits and names come before replies, which quote
 * the edited text and the shown name, and sanitising comes after edits, which can replace the
 * HTML.
 */
#include "timeline/raw_mapper.h"

#include <unordered_map>
#include <unordered_set>

#include "platform/matrix/event.h"
#include "sync/channelsign.h"
#include "timeline/content_readers.h"
#include "timeline/html_sanitizer.h"

namespace mvx::timeline {

namespace {

struct RawReaction {
  std::string key;
  std::string sender;
  std::string event_id;
};

// `new_content` points into the caller's events and is valid only while they stay unchanged, here
// for the length of one mapping call. An empty `new_formatted` means that the edit carries no
// HTML.
struct RawEdit {
  std::string new_body;
  std::optional<std::string> new_formatted;
  const OJson* new_content = nullptr;
  int64_t ts = 0;
};

// target id -> edit sender -> the newest edit of that sender.
using EditMap = std::unordered_map<std::string, std::unordered_map<std::string, RawEdit>>;

// Looking up by the row's sender is what keeps another user's edit from applying. The returned
// pointer lasts until the map changes, and nothing writes to the map after the first pass.
const RawEdit* edit_of(const EditMap& edits, const std::string& target, const std::string& sender) {
  auto it = edits.find(target);
  if (it == edits.end()) return nullptr;
  auto by = it->second.find(sender);
  return by == it->second.end() ? nullptr : &by->second;
}

void scan_edit(const OJson& ev, const OJson* content, EditMap& edits) {
  const OJson* rel = obj_member(content, "m.relates_to");
  if (str_member(rel, "rel_type") != "m.replace") return;
  auto target = str_member(rel, "event_id");
  if (!target || target->empty()) return;
  const OJson* nc = obj_member(content, "m.new_content");
  if (!nc || !nc->is_object()) return;
  RawEdit e;
  e.new_body = str_or_empty(nc, "body");
  // An edit without text counts only if it carries buttons; it then changes the buttons and the
  // edited mark but leaves the row's text alone.
  if (e.new_body.empty() && !nc->contains("raveda.quorvel.buttons")) return;
  if (str_member(nc, "format") == kHtmlFormat)
    if (auto f = str_member(nc, "formatted_body"); f && !f->empty()) e.new_formatted = std::move(*f);
  e.new_content = nc;
  e.ts = ts_or_zero(&ev, "origin_server_ts");
  auto& slot = edits[*target];
  // `e` is copied here, so it is still whole for the move below. Only a strictly later time
  // replaces the stored edit: 2000 followed by 1000 keeps 2000, and for two edits at 2000 the
  // first one scanned stays, which is the newer in a newest-first page.
  auto [it, inserted] = slot.try_emplace(str_or_empty(&ev, "sender"), e);
  if (!inserted && e.ts > it->second.ts) it->second = std::move(e);
}

void read_media(MessageDto& m, const OJson* content, std::string_view msgtype) {
  const OJson* info = obj_member(content, "info");
  m.file_size = uint_member(info, "size");
  if (msgtype == "m.image") {
    const OJson* bh = obj_member(info, "xyz.amorgan.blurhash");
    if (!bh) bh = obj_member(info, "blurhash");
    if (bh && bh->is_string() && !bh->get_ref<const std::string&>().empty()) m.blurhash = bh->get<std::string>();
    auto w = uint_member(info, "w");
    auto h = uint_member(info, "h");
    // Larger values are dropped because the cast would wrap them: 4294967297 would turn into a
    // width of 1.
    if (w && *w <= UINT32_MAX) m.media_w = static_cast<uint32_t>(*w);
    if (h && *h <= UINT32_MAX) m.media_h = static_cast<uint32_t>(*h);
  } else if (msgtype == "m.file") {
    m.file_name = str_member(content, "filename");
    if (!m.file_name) m.file_name = str_member(content, "body");
    m.file_mime = str_member(info, "mimetype");
  }
}

}  // namespace

bool is_displayable_raw(const OJson& event) {
  auto type = str_member(&event, "type");
  return type == "m.room.message" || type == "m.room.encrypted";
}

std::vector<MessageDto> map_raw_events(const std::vector<OJson>& events, const RawMapInput& in) {
  const std::string& own = in.own_user_id;
  std::unordered_map<std::string, std::vector<RawReaction>> reactions;
  EditMap edits;
  CallScan calls;

  for (const auto& ev : events) {
    if (!ev.is_object()) continue;
    auto type = str_member(&ev, "type");
    if (!type) continue;
    const OJson* content = obj_member(&ev, "content");
    if (*type == "m.reaction") {
      const OJson* rel = obj_member(content, "m.relates_to");
      auto target = str_member(rel, "event_id");
      auto key = str_member(rel, "key");
      if (target && !target->empty() && key && !key->empty())
        reactions[*target].push_back({*key, str_or_empty(&ev, "sender"), str_or_empty(&ev, "event_id")});
    } else if (*type == "m.room.message") {
      scan_edit(ev, content, edits);
    }
    calls.add(ev, own);
  }
  // The call data is completed after the last event was added and before the second pass reads
  // outcomes, chosen logs and ringers.
  calls.finish();

  std::vector<MessageDto> rows;
  // Row id to the id it replies to. Resolving waits until all rows exist, since the target is
  // normally older and so comes later in the page.
  std::unordered_map<std::string, std::string> reply_map;
  for (const auto& ev : events) {
    if (!ev.is_object()) continue;
    const std::string type = str_or_empty(&ev, "type");
    const OJson* content = obj_member(&ev, "content");
    MessageDto m;
    m.id = str_or_empty(&ev, "event_id");
    m.sender = str_or_empty(&ev, "sender");
    m.ts = ts_or_zero(&ev, "origin_server_ts");
    m.mine = m.sender == own;
    if (type == kCallInvite) {
      auto call_id = str_member(content, "call_id");
      if (!call_id || call_id->empty()) continue;
      auto it = calls.outcomes.find(*call_id);
      m.kind = kKindCall;
      // An invite with no outcome in this stretch still gets a row; the summary is then built from
      // a null outcome.
      m.body = call_body(call_invite_summary(it == calls.outcomes.end() ? nullptr : &it->second, m.mine));
      rows.push_back(std::move(m));
      continue;
    }
    if (type == kCallLog) {
      // A call can have several log events, so a log that was not chosen for its call id gives no
      // row.
      if (!content || !calls.is_chosen_log(str_or_empty(content, "call_id"), m.id)) continue;
      auto row = call_log_row(*content, m.sender, own, calls.ringers);
      if (!row) continue;
      m.kind = kKindCall;
      // Replaces the value set from the sender above: for a log, the side of the chat follows the
      // call's direction, not who wrote the log.
      m.mine = row->direction == "outgoing";
      m.body = call_body(*row);
      rows.push_back(std::move(m));
      continue;
    }
    const OJson* rel = obj_member(content, "m.relates_to");
    const auto rel_type = str_member(rel, "rel_type");
    if (rel_type == "m.replace") continue;  // an edit: folded into its target
    // A reaction that could not be read folds into nothing that can be shown.
    if (matrix::is_undecryptable_edit_or_reaction(type, rel_type)) continue;
    auto reply_target = str_member(obj_member(rel, "m.in_reply_to"), "event_id");
    m.thread_root = thread_root_from_content(content);
    std::optional<std::string> formatted;
    if (str_member(content, "format") == kHtmlFormat)
      if (auto f = str_member(content, "formatted_body"); f && !f->empty()) formatted = std::move(*f);

    if (type == "m.room.message") {
      m.body = str_or_empty(content, "body");
      // The quoted fallback is removed only from real replies, so an ordinary message that begins
      // with a quote keeps it.
      if (reply_target) {
        m.body = strip_reply_fallback(m.body);
        if (formatted) formatted = strip_reply_fallback_html(*formatted);
      }
      const std::string msgtype = str_or_empty(content, "msgtype");
      if (msgtype == "m.image") {
        m.kind = kKindImage;
      } else if (msgtype == "m.file") {
        m.kind = kKindMedia;
        m.body = std::string(kFilePrefix) + m.body;
      } else if (msgtype == "m.audio") {
        m.kind = kKindMedia;
        m.body = std::string(kAudioPrefix) + m.body;
      } else if (msgtype == "m.video") {
        m.kind = kKindMedia;
        m.body = std::string(kVideoPrefix) + m.body;
      } else {
        // Other message types, such as notices, are shown as text too. Only this branch keeps the
        // HTML; a media caption's formatting is dropped.
        m.kind = kKindText;
        if (m.body.empty()) continue;  // redacted messages among others
        m.formatted_body = std::move(formatted);
      }
      if (m.kind != kKindText) read_media(m, content, msgtype);
      m.signed_publication = sync::channelsign::is_signed_content(content);
    } else if (type == "m.sticker") {
      m.kind = kKindSticker;
      m.body = str_or_empty(content, "body");
    } else if (type == "m.room.encrypted") {
      // A deleted encrypted message (its redaction left no ciphertext) is dropped like a
      // deleted text message, not shown as undecryptable.
      if (obj_member(obj_member(&ev, "unsigned"), "redacted_because") || !str_member(content, "ciphertext")) continue;
      m.kind = kKindEncrypted;
      m.body = std::string(kRawUndecryptableBody);
      m.utd_session_id = str_member(content, "session_id");
    } else {
      continue;
    }
    const OJson* button_content = content;
    // Buttons come from the newest edit by the same sender instead of the original content; the
    // two sets are not merged. This is done here because the row does not keep its content.
    if (const RawEdit* e = edit_of(edits, m.id, m.sender); e && e->new_content) button_content = e->new_content;
    if (button_content) m.inline_buttons = inline_buttons_for(in.buttons_disabled, m.sender, button_content, in.trusted_bots);
    if (reply_target) reply_map.emplace(m.id, *reply_target);
    rows.push_back(std::move(m));
  }

  // Edits of the row's own sender.
  for (auto& m : rows) {
    if (m.kind == kKindCall) continue;
    const RawEdit* e = edit_of(edits, m.id, m.sender);
    if (!e) continue;
    // The HTML is replaced even when the edit has none, otherwise the old formatting would be
    // shown with the new text. Media, sticker and encrypted rows keep their body and only get the
    // edited mark and time.
    if (m.kind == kKindText && !e->new_body.empty()) {
      m.body = e->new_body;
      m.formatted_body = e->new_formatted;
    }
    m.edited = true;
    m.edited_ts = e->ts;
  }

  // Sender names, each distinct sender once.
  std::unordered_map<std::string, std::string> names;
  for (auto& m : rows) {
    auto it = names.find(m.sender);
    if (it == names.end()) it = names.emplace(m.sender, in.name_of ? in.name_of(m.sender) : m.sender).first;
    m.sender_name = it->second;
  }

  // Replies within the stretch.
  if (!reply_map.empty()) {
    std::unordered_map<std::string, const MessageDto*> by_id;
    // These pointers stay valid because no row is added, removed or moved until this block ends.
    for (const auto& m : rows) by_id.emplace(m.id, &m);
    std::vector<std::pair<size_t, ReplyDto>> resolved;
    for (size_t i = 0; i < rows.size(); ++i) {
      auto r = reply_map.find(rows[i].id);
      if (r == reply_map.end()) continue;
      ReplyDto reply;
      reply.event_id = r->second;
      auto t = by_id.find(r->second);
      const MessageDto* target = t == by_id.end() ? nullptr : t->second;
      // A target outside the stretch still gives a reply with its event id, but with placeholder
      // name and body and no sender.
      reply.sender_name = target && !target->sender_name.empty() ? target->sender_name : std::string(kReplyUnknownSender);
      reply.body = target && !target->body.empty() ? target->body : std::string(kReplyUnknownBody);
      if (target && !target->sender.empty()) reply.sender = target->sender;
      resolved.emplace_back(i, std::move(reply));
    }
    for (auto& [i, reply] : resolved) rows[i].reply_to = std::move(reply);
  }

  // Reaction groups: newest reaction first, as scanned.
  for (auto& m : rows) {
    auto it = reactions.find(m.id);
    if (it == reactions.end()) continue;
    for (const auto& r : it->second) {
      auto g = std::find_if(m.reactions.begin(), m.reactions.end(), [&](const ReactionDto& d) { return d.key == r.key; });
      if (g == m.reactions.end()) {
        // A new group starts at 0 because the shared line below counts this reaction. Adding it
        // can move the vector's storage, so `g` is taken again.
        m.reactions.push_back(ReactionDto{r.key, 0, false, std::nullopt, {}});
        g = std::prev(m.reactions.end());
      }
      g->count += 1;
      if (std::find(g->senders.begin(), g->senders.end(), r.sender) == g->senders.end()) g->senders.push_back(r.sender);
      if (r.sender == own) {
        g->mine = true;
        g->my_event_id = r.event_id;
      }
    }
  }

  for (auto& m : rows) {
    if (!m.formatted_body) continue;
    // Original and edited HTML both pass through here. If nothing is left, the field is cleared
    // and the row falls back to its plain body.
    std::string safe = sanitize_html(*m.formatted_body);
    if (safe.empty()) {
      m.formatted_body.reset();
    } else {
      m.formatted_body = std::move(safe);
    }
  }
  // Comes last because the reply indexes and the reaction order above rely on the newest-first
  // order.
  std::reverse(rows.begin(), rows.end());
  return rows;
}

}  // namespace mvx::timeline
