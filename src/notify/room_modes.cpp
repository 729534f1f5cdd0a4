/*
 * Translates between notification modes and the UI's words, and reports the effective mode of many
 * rooms in one pass. The report first gathers what is the same for all rooms: the modes set by the
 * rooms' own rules and a table of four class defaults. It then walks the requested ids and takes
 * the first source that answers: own rule, do-not-disturb exception, class default. in.rules must
 * be set, while the room store and both exception lists may be null.
 */
#include "notify/room_modes.h"

#include <algorithm>
#include <map>

#include "platform/matrix/ids.h"

namespace mvx::notify {

namespace ms = matrix::sync;
using matrix::RoomNotificationMode;

std::string_view mode_name(RoomNotificationMode mode) {
  switch (mode) {
    case RoomNotificationMode::AllMessages: return "all";
    case RoomNotificationMode::MentionsAndKeywords: return "mentions";
    case RoomNotificationMode::Mute: return "mute";
  }
  return "all";
}

RoomNotificationMode mode_from_name(std::string_view name) {
  if (name == "mentions") return RoomNotificationMode::MentionsAndKeywords;
  if (name == "mute") return RoomNotificationMode::Mute;
  return RoomNotificationMode::AllMessages;
}

nlohmann::ordered_json rooms_notif_modes(const ModeReportInput& in, const std::vector<std::string>& room_ids) {
  // The rooms' own rules, indexed once: a room's own rule has the room id as its rule id.
  std::map<std::string_view, RoomNotificationMode, std::less<>> own;
  for (const auto& r : in.rules->rules) {
    if (r.is_default || (r.kind != matrix::PushRuleKind::Override && r.kind != matrix::PushRuleKind::Room)) continue;
    // A room may have both an override and a room rule; its mode is worked out from the whole
    // ruleset, so one lookup per id is enough.
    if (own.contains(r.rule_id)) continue;
    if (auto m = matrix::room_mode_in(*in.rules, r.rule_id)) own.emplace(r.rule_id, *m);
  }
  // Indexed as [encrypted][one_to_one]: an encrypted room with two active members reads
  // defaults[1][1].
  const RoomNotificationMode defaults[2][2] = {
      {matrix::default_mode_in(*in.rules, false, false), matrix::default_mode_in(*in.rules, false, true)},
      {matrix::default_mode_in(*in.rules, true, false), matrix::default_mode_in(*in.rules, true, true)}};
  // A null list excepts nobody; binary search gives right answers only on a sorted list.
  auto excepted = [](const std::vector<std::string>* list, std::string_view id) {
    return list && std::binary_search(list->begin(), list->end(), id, std::less<>());
  };

  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& id : room_ids) {
    if (!matrix::RoomId::parse(id).ok()) continue;
    // Looked up before the room store, so a room with its own rule is reported even when the store
    // does not know it.
    if (auto it = own.find(id); it != own.end()) {
      out[id] = mode_name(it->second);
      continue;
    }
    auto room = in.rooms ? in.rooms->room(id) : std::nullopt;
    if (!room) continue;
    bool pass = excepted(in.excepted_rooms, id);
    if (!pass)
      for (const auto& target : room->direct_targets())
        if (excepted(in.excepted_users, target)) pass = true;
    if (pass) {
      out[id] = "all";
      continue;
    }
    auto summary = room->summary();
    // Encryption picks the row of the defaults table, so without it the room is left out rather
    // than given a guessed mode.
    if (summary->encryption_state == ms::EncryptionState::Undetermined) continue;
    const bool encrypted = summary->encryption_state == ms::EncryptionState::Encrypted;
    const bool one_to_one = summary->active_members() == 2;
    out[id] = mode_name(defaults[encrypted][one_to_one]);
  }
  return out;
}

}  // namespace mvx::notify
