// The QR sign-in from a signed-in device: msc4108_begin prepares a fresh client and starts
// the QR-login task; the task and its progress task tell the UI what happens with the events
// "msc-qr", "msc-scanned", "msc-waiting", "msc-done", "msc-logged-in" and "msc-error" (to the
// main window only: they carry the sign-in's codes); msc4108_check_code hands the check code
// the user typed to the running sign-in.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "platform/runtime/context.h"
#include "platform/runtime/result.h"

namespace mvx::app {
class AppHandle;
}

namespace mvx::session::signin {

inline constexpr std::string_view kNoQrChannel = "нет активного QR-канала";
inline constexpr std::string_view kStaleQrSession = "QR-сессия устарела — отсканируйте новый QR";

Status msc4108_begin(const Context& ctx, app::AppHandle& app);
Status msc4108_check_code(app::AppHandle& app, uint8_t code);

// Test seam: receives the binary QR code data each time a code is shown (the UI only gets
// the SVG). Pass an empty function to remove it.
void set_qr_data_observer(std::function<void(const std::vector<uint8_t>&)> observer);

}  // namespace mvx::session::signin
