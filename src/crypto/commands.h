// Registration of the encryption subsystem's commands: escrow reports and room-key requests,
// key recovery, unable-to-decrypt causes, self-verification, devices and the DLP views. It
// also installs the subsystem's hooks into the session's seams (the unable-to-decrypt hook).
#pragma once

namespace mvx::app {
class CommandRegistry;
}

namespace mvx::crypto {

void register_crypto_commands(app::CommandRegistry& registry);

}  // namespace mvx::crypto
