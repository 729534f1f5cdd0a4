// Encryptor: the seam where end-to-end encryption plugs into the send path.
//
// send_message_event() asks the installed encryptor about every message event (reactions and
// redaction-free relations included; state events never pass here). An encryptor answers the
// "m.room.encrypted" type and content to send in place of the cleartext when the room is
// encrypted, or nothing when the event goes out as it is. Without an installed encryptor every
// event goes out in clear. Whatever the encryptor answers, an event that would go out in clear
// while carrying an encrypted file's key ("file", "thumbnail_file") is refused.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/matrix/ids.h"
#include "platform/matrix/json_util.h"
#include "platform/runtime/context.h"
#include "platform/runtime/result.h"

namespace mvx::matrix {

class Encryptor {
 public:
  virtual ~Encryptor() = default;
  virtual Result<std::optional<std::pair<std::string, Json>>> encrypt_if_needed(const Context& ctx,
                                                                                const RoomId& room,
                                                                                std::string_view type,
                                                                                const Json& content) = 0;
  // Whether events into the room go out encrypted: the decision encrypt_if_needed() follows,
  // asked before anything is uploaded so that an attachment and its event agree.
  virtual Result<bool> encrypts_room(const Context& ctx, const RoomId& room) = 0;
};

}  // namespace mvx::matrix
