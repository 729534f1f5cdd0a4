// What the user is doing and has seen in a room: typing notices, read receipts (public,
// private, per thread) and the read markers (fully read plus receipts in one request).
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "platform/matrix/client.h"

namespace mvx::matrix {

// PUT /rooms/{room}/typing/{own user}: typing for `timeout` (the server stops it after that),
// or not typing any more.
Status set_typing(const Context& ctx, Client& client, const RoomId& room, bool typing,
                  std::chrono::milliseconds timeout = std::chrono::seconds(30));

enum class ReceiptType { Read, ReadPrivate };  // "m.read", "m.read.private"
std::string_view receipt_type_name(ReceiptType t);

// The thread id of receipts on the main timeline (not inside any thread).
inline constexpr std::string_view kMainTimeline = "main";

// POST /rooms/{room}/receipt/{type}/{event}. `thread_id`: the thread root's event id, or
// kMainTimeline; none: an unthreaded receipt.
Status send_receipt(const Context& ctx, Client& client, const RoomId& room, const EventId& event, ReceiptType type,
                    std::optional<std::string> thread_id = {});

struct ReadMarkers {
  std::optional<EventId> fully_read{};    // m.fully_read
  std::optional<EventId> read{};          // m.read
  std::optional<EventId> read_private{};  // m.read.private
};

// POST /rooms/{room}/read_markers; at least one marker must be set.
Status set_read_markers(const Context& ctx, Client& client, const RoomId& room, const ReadMarkers& markers);

}  // namespace mvx::matrix
