// The fuzz target over the encrypted room-event decoder: parse the bytes as a room event and
// hand it to the room decryptor, which holds one Megolm session. In the input, "$SESSION"
// stands for that session's id and "$CIPHER" for a ciphertext it made, so that mutations reach
// the Megolm code. Must never crash or throw, and only an event of the session's room, naming
// the session, ever decrypts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/matrix/crypto/megolm.h"
#include "platform/matrix/e2ee/group_sessions.h"
#include "platform/matrix/e2ee/room_decryptor.h"

using namespace mvx;
using namespace mvx::matrix;
using namespace mvx::matrix::e2ee;

namespace {

struct Room {
  std::unique_ptr<Store> store;
  std::unique_ptr<CryptoStore> crypto_store;
  std::shared_ptr<GroupSessions> sessions;
  std::shared_ptr<RoomDecryptor> decryptor;
  std::string session_id;
  std::string cipher;

  Room() {
    auto ctx = Context::background();
    char pattern[] = "/tmp/mvx-room-event-fuzz-XXXXXX";
    std::filesystem::path dir = ::mkdtemp(pattern);
    store = Store::open(ctx, dir, std::nullopt).value();
    crypto_store = std::make_unique<CryptoStore>(*store);
    sessions = GroupSessions::open(ctx, *crypto_store).value();
    auto outbound = crypto::MegolmOutbound::create().value();
    session_id = outbound.session_id();
    auto inbound = crypto::MegolmInbound::from_session_key(outbound.session_key().value().view()).value();
    SessionOrigin origin;
    origin.room_id = "!room:hs";
    origin.sender_key = "SENDERKEY";
    origin.claimed_ed25519 = "SENDERED";
    origin.verified = true;
    (void)sessions->add_session(ctx, std::move(inbound), origin);
    cipher = outbound
                 .encrypt(R"({"type":"m.room.message","content":{"msgtype":"m.text","body":"x"},"room_id":"!room:hs"})")
                 .value();
    decryptor = RoomDecryptor::create(sessions);
    store_dir() = dir;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(store_dir(), ec);
    });
  }

  static std::filesystem::path& store_dir() {
    static std::filesystem::path dir;
    return dir;
  }
};

void replace_all(std::string& text, std::string_view what, const std::string& with) {
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

}  // namespace

// How many inputs decrypted: the replay test checks that its seeds reach the Megolm code.
int g_room_event_fuzz_decrypted = 0;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Room* room = new Room();
  std::string text(reinterpret_cast<const char*>(data), size);
  replace_all(text, "$SESSION", room->session_id);
  replace_all(text, "$CIPHER", room->cipher);
  auto json = parse_json(text, "fuzz input");
  if (!json) return 0;
  auto ev = Event::from_json(std::move(*json));
  if (!ev) return 0;
  auto room_id = RoomId::parse(ev->room_id().value_or("!room:hs"));
  if (!room_id) return 0;
  auto out = room->decryptor->decrypt_room_event(Context::background(), *room_id, *ev);
  if (auto* plain = std::get_if<Event>(&out)) {
    (void)plain->content();
    if (room_id->str() != "!room:hs" || string_member(ev->content(), "session_id") != room->session_id) {
      std::fprintf(stderr, "room event fuzz: an event of another room or session decrypted\n");
      std::abort();
    }
    ++g_room_event_fuzz_decrypted;
  }
  return 0;
}
