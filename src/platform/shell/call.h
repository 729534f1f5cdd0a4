// One call from a page to a named command, as the shell delivers it, and its answer channel.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace mvx::shell {

using Json = nlohmann::ordered_json;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Answers a call exactly once: the first resolve/reject wins, later ones are ignored.
class Reply {
 public:
  // ok: the JSON result; !ok: the error value (a JSON string for program commands).
  using Sink = std::function<void(bool ok, Json value)>;
  explicit Reply(Sink sink) : m_sink(std::move(sink)) {}
  ~Reply() = default;

  void resolve(Json value) { send(true, std::move(value)); }
  void reject(std::string text) { send(false, Json(std::move(text))); }
  bool answered() const { return m_answered.load(); }

 private:
  void send(bool ok, Json value) {
    if (m_answered.exchange(true)) return;
    if (m_sink) m_sink(ok, std::move(value));
    m_sink = nullptr;
  }
  Sink m_sink;
  std::atomic<bool> m_answered{false};
};

struct Call {
  std::string command;
  Json args = Json::object();           // the JSON arguments (any JSON value)
  std::optional<std::string> raw_body;  // set when the call carries a raw byte body
  Headers headers;
  std::string window_label;             // label of the calling window
  std::string origin;                   // origin of the calling page, e.g. "app://main"
  bool main_frame = true;               // false when a sub-frame made the call
  std::shared_ptr<Reply> reply;
};

// A channel that the page created and named in a JSON argument; the handler sends messages
// on it while the call runs. send() answers false once the channel is gone (the page that
// made it was replaced or closed it): the message is dropped, and so will be every later one.
class IpcChannel {
 public:
  virtual ~IpcChannel() = default;
  virtual bool send(const Json& message) = 0;
};

}  // namespace mvx::shell
