// The tray icon's identity and its tooltip with the unread count. The tray itself is made by
// the main-window code (main_window.h); the tooltip is written here, by the command
// `set_tray_tooltip` and by whatever later learns the unread count first.
//
//   set_tray_tooltip(app, 21);   // tooltip "Morvex — 21 непрочитанное"
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/runtime/result.h"

namespace mvx::app {

class AppHandle;

inline constexpr std::string_view kTrayId = "morvex-main-tray";
inline constexpr std::string_view kTrayTooltip = "Morvex";

// "Morvex" for 0; otherwise "Morvex — N непрочитанн" + "ое" when N ends in 1 but not in 11,
// else "ых" (the dash is U+2014 with a space on each side).
std::string tray_tooltip_text(uint32_t unread);

// Sets the tooltip of the tray icon "morvex-main-tray" to the text for the count. No such tray
// (its creation failed): nothing happens and it succeeds. A refusal of the shell answers the
// shell's error text. Runs on any thread.
Status set_tray_tooltip(AppHandle& app, uint32_t unread);

}  // namespace mvx::app
