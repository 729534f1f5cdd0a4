// One call from a page to a named command, as the shell delivers it, and its answer channel.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace mvx::shell {

using Json = nlohmann::ordered_json;
using Headers = std::vector<std::pair<std::string, std::string>>;

// JSON text that a command wrote itself. The reply path hands it to the page as it is: it is
// never parsed or written again on the way, so it must be one valid JSON value in UTF-8.
struct JsonText {
  std::string text;
};

// An answer on its way to the page: a JSON value, or ready JSON text.
class ReplyBody {
 public:
  explicit ReplyBody(Json value) : m_body(std::move(value)) {}
  explicit ReplyBody(JsonText text) : m_body(std::move(text)) {}

  bool is_text() const { return std::holds_alternative<JsonText>(m_body); }
  // The ready text, or nullptr when the answer is a value.
  const std::string* ready_text() const {
    const auto* t = std::get_if<JsonText>(&m_body);
    return t ? &t->text : nullptr;
  }
  // The answer's JSON text as the page receives it: the ready text unchanged, or the value
  // written compactly (invalid UTF-8 in its strings replaced).
  std::string to_text() && {
    if (auto* t = std::get_if<JsonText>(&m_body)) return std::move(t->text);
    return std::get<Json>(m_body).dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  // The answer as a value: ready text is parsed (text that does not parse gives a discarded
  // value).
  Json to_value() && {
    if (auto* t = std::get_if<JsonText>(&m_body)) return Json::parse(t->text, nullptr, false);
    return std::move(std::get<Json>(m_body));
  }

 private:
  std::variant<Json, JsonText> m_body;
};

// Answers a call exactly once: the first resolve/reject wins, later ones are ignored.
class Reply {
 public:
  // ok: the JSON result; !ok: the error value (a JSON string for program commands). A sink
  // of values receives ready text parsed; a sink of bodies receives answers as they came.
  using Sink = std::function<void(bool ok, Json value)>;
  using BodySink = std::function<void(bool ok, ReplyBody body)>;
  explicit Reply(Sink sink) {
    if (sink) m_sink = [sink = std::move(sink)](bool ok, ReplyBody body) { sink(ok, std::move(body).to_value()); };
  }
  explicit Reply(BodySink sink) : m_sink(std::move(sink)) {}
  ~Reply() = default;

  void resolve(Json value) { send(true, ReplyBody(std::move(value))); }
  void resolve_body(ReplyBody body) { send(true, std::move(body)); }
  void reject(std::string text) { send(false, ReplyBody(Json(std::move(text)))); }
  bool answered() const { return m_answered.load(); }

 private:
  void send(bool ok, ReplyBody body) {
    if (m_answered.exchange(true)) return;
    if (m_sink) m_sink(ok, std::move(body));
    m_sink = nullptr;
  }
  BodySink m_sink;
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
