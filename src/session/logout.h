// Logout and local reset: end the local session under `auth_lock`, after tearing down
// everything the other subsystems hold for it. Every line they log goes to standard output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/runtime/context.h"
#include "platform/runtime/result.h"

namespace mvx::app {
class AppHandle;
}

namespace mvx::session {

inline constexpr std::string_view kLogoutKvLeft =
    "вы вышли, но файл черновиков и журнала отправки удалить не удалось (занят) — повторите выход или сбросьте "
    "локальные данные";
inline constexpr std::string_view kResetStoreLeft =
    "не удалось удалить локальное хранилище (диск заблокирован или занят) — повторите";
inline constexpr std::string_view kResetKvLeft = "не удалось удалить черновики и журнал отправки (файл занят) — повторите";
// The stored session could neither be cleared from the keychain nor marked for dropping at
// the next start: the next start would restore it, so the logout did not succeed.
inline constexpr std::string_view kSessionNotDropped =
    "выход не завершён: сессию не удалось удалить из связки ключей, и маркер выхода не записан — повторите";

// The session nonce the UI passed: an optional "+", decimal digits, below 2^64; else none.
std::optional<uint64_t> parse_session_nonce(const std::optional<std::string>& text);

// The answer of `logout`: true (done), false (refused), or an error text (done, but something
// that must go could not be removed). A voluntary logout whose key-value files stay answers
// kLogoutKvLeft; one whose mail cache wipe failed (a file left, or the wait for the cache's
// Write lane ended) answers the wipe's own text.
using LogoutAnswer = std::variant<bool, std::string>;

LogoutAnswer logout(const Context& ctx, app::AppHandle& app, std::optional<bool> voluntary,
                    const std::optional<std::string>& session);

// The answer of `reset_local_data_and_relogin`: nothing (done) or an error text ("STORE_BUSY"
// when this instance does not own the store; nothing changed then). After the client store and
// the key-value files, a failed mail cache wipe answers the wipe's own text.
std::optional<std::string> reset_local_data_and_relogin(const Context& ctx, app::AppHandle& app);

// The shared teardown (reset adds the phone device file and the passcode). Answers whether the
// stored session is gone or marked to be dropped at the next start.
bool session_teardown(const Context& ctx, app::AppHandle& app, bool reset);

}  // namespace mvx::session
