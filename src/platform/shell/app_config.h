// What a desktop shell is told about the application before its event loop starts: identity,
// the windows to create, the embedded UI, the grant check of the shell's own operations and
// the deep-link schemes. Built once by the application and read-only afterwards.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/call.h"
#include "platform/shell/shell.h"

namespace mvx::shell {

struct WindowConfig {
  std::string label;
  bool create = true;
  std::string url;    // page path in the embedded UI, e.g. "index.html"
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  bool center = false;
  bool resizable = true;
  bool visible = true;
  bool decorations = true;
  bool focus = true;
  bool drag_drop = true;
  bool incognito = false;   // false: web storage is kept between runs
  bool devtools = false;    // the web inspector
  std::string user_agent;   // empty: the engine's own
};

// One file of the embedded UI, decompressed.
struct Asset {
  std::string mime;
  std::string bytes;
};
using AssetResolver = std::function<std::optional<Asset>(std::string_view request_path)>;

// One request of a shell operation ("plugin:<namespace>|<name>") by a page.
struct OperationRequest {
  std::string_view operation;  // "process|restart"
  std::string_view window_label;
  std::string_view origin;
  bool main_frame = true;
  const Json* args = nullptr;
};
using GrantCheck = std::function<bool(const OperationRequest&)>;

struct AppConfig {
  std::string product_name;
  std::string identifier;
  std::string version;
  std::vector<WindowConfig> windows;
  AssetResolver assets;
  // The Content-Security-Policy header of every response of the embedded UI's scheme.
  std::string content_security_policy;
  GrantCheck grant_check;  // empty: every operation refused
  std::vector<std::string> deep_link_schemes;
  std::string updater_endpoint;
  std::string updater_pubkey;
  std::optional<IconImage> default_icon;
};

// A request to a custom URI scheme and its complete answer.
struct SchemeRequest {
  std::string uri;
  std::string path;
  std::string method;
  Headers headers;
};
// An open file handed to the shell as a body: the shell streams its `size` bytes from the
// start as the web view reads them. The descriptor is closed with the last copy.
class FileBody {
 public:
  FileBody(int fd, uint64_t size) : m_fd(fd), m_size(size) {}
  ~FileBody() {
    if (m_fd >= 0) ::close(m_fd);
  }
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;
  int fd() const { return m_fd; }
  uint64_t size() const { return m_size; }

 private:
  int m_fd;
  uint64_t m_size;
};
struct SchemeResponse {
  int status = 200;
  std::string mime;
  std::string body;
  Headers headers;
  std::shared_ptr<const FileBody> file;  // when set, the body instead of `body`
};
using SchemeHandler = std::function<SchemeResponse(const SchemeRequest&)>;

}  // namespace mvx::shell
