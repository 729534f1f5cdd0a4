// The one-shot hand-over of the check code that the user reads on the other device and types
// here, into the running QR sign-in.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/runtime/oneshot.h"
#include "platform/runtime/result.h"

namespace mvx::matrix::oauth {

inline constexpr std::string_view kCheckCodeAlreadySent = "check code already sent.";
inline constexpr std::string_view kCheckCodeCannotBeSent = "check code cannot be sent.";

class CheckCodeSender {
 public:
  explicit CheckCodeSender(rt::Oneshot<uint8_t>::Sender sender) : m_sender(std::move(sender)) {}

  // Delivers the code once. A second call fails with "check code already sent."; a sign-in
  // that no longer waits for a code makes it fail with "check code cannot be sent.".
  Status send(uint8_t code) {
    std::lock_guard g(m_mu);
    if (m_used) return Error(ErrorKind::Generic, std::string(kCheckCodeAlreadySent));
    m_used = true;
    if (!m_sender.send(code)) return Error(ErrorKind::Generic, std::string(kCheckCodeCannotBeSent));
    return ok_status();
  }

 private:
  std::mutex m_mu;
  bool m_used = false;
  rt::Oneshot<uint8_t>::Sender m_sender;
};

using SharedCheckCodeSender = std::shared_ptr<CheckCodeSender>;

}  // namespace mvx::matrix::oauth
