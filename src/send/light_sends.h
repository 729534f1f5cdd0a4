// The light outgoing actions outside the send pipeline: reactions, typing notices, portal
// cards (which follow the pipeline with their own transaction-id check and answer) and
// inline-button callbacks (sent in clear, so never into an encrypted room).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/runtime/context.h"
#include "platform/runtime/result.h"
#include "send/pipeline.h"

namespace mvx::send {

// ---- reactions and typing ----
// An "m.annotation" with the key as given; the DLP note goes out right before the send.
Result<void> send_reaction(const Context& ctx, const app::AppHandle& app, const std::string& room_id,
                           const std::string& event_id, const std::string& key);

// Typing notices, throttled per client and room: "on" goes out (4 s time-out) unless an "on"
// went out no more than 3 s ago; "off" goes out only while an "on" sent no more than 4 s ago
// may still be showing.
inline constexpr std::chrono::milliseconds kTypingTimeout{4000};
inline constexpr std::chrono::milliseconds kTypingRepeat{3000};
Result<void> send_typing(const Context& ctx, const app::AppHandle& app, const std::string& room_id, bool typing);

// ---- portal cards ----
enum class CardKind { Survey, Event };
inline constexpr std::string_view kBadEventCardId = "send_event_card: негодный id мероприятия";
inline constexpr std::string_view kUnknownOutcomePrefix = "SEND_OUTCOME_UNKNOWN: ";

// The id to use (1 to 64 bytes of letters, digits, '.', '_', '-'; none or empty: random), or
// "send_survey_card: негодный ключ транзакции ({n} байт)".
Result<std::string> survey_card_txn(const std::optional<std::string>& txn);
OJson portal_card_content(CardKind kind, const std::string& body, uint64_t portal_id);

struct CardArgs {
  CardKind kind = CardKind::Survey;
  std::string room_id;
  std::string body;
  uint64_t portal_id = 0;
  std::optional<std::string> session{};
  std::optional<std::string> txn{};
  bool signed_send = false;
};
// The new event id, or the failure text ("SEND_OUTCOME_UNKNOWN: " before an unknown outcome).
Result<std::string> send_portal_card(const Context& ctx, const app::AppHandle& app, const CardArgs& a);

// ---- inline-button callbacks ----
inline constexpr std::string_view kCallbackEncrypted = "комната зашифрована — callback не отправляется (анти-leak)";
inline constexpr std::string_view kCallbackEventType = "raveda.quorvel.callback";
OJson callback_content(const std::string& data, const std::string& event_id);
// PUT of a "raveda.quorvel.callback" event through a direct request (never the Matrix client's
// send, so never encrypted); refused before any request when the room is or may be encrypted.
Result<void> send_button_callback(const Context& ctx, const app::AppHandle& app, const std::string& room_id,
                                  const std::string& event_id, const std::string& data);

}  // namespace mvx::send
