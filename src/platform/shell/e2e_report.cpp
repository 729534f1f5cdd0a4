/*
 * Opens the end-to-end report file and prepares the JSON lines meant for it, replacing credentials
 * with kE2eRedacted. e2e_report_line() walks a copy of the line: object members are judged by
 * their key, and other strings are searched for URL parameters. It then blanks the answer of a
 * command whose result is secret as a whole.
 */
#include "platform/shell/e2e_report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <string_view>

namespace mvx::shell {

namespace {

// Makes spellings comparable: "access_token", "Access-Token" and "accessToken" all become
// "accesstoken". Only ASCII letters are lowered, independent of the locale.
std::string folded(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '_' || c == '-') continue;
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

// Names under which values are credentials: access, refresh, OpenID and mini-app tokens, the
// LiveKit JWT, passwords, recovery keys, passphrases and bare keys.
bool credential_key(std::string_view name) {
  const std::string n = folded(name);
  // "key" has to be the whole name, since as a part it would also hit names like "keyboard". The
  // parts below match anywhere in the folded name.
  if (n == "key") return true;
  for (std::string_view part : {"token", "jwt", "password", "secret", "recoverykey", "passphrase"})
    if (n.find(part) != std::string::npos) return true;
  return false;
}

// Commands whose whole answer is a secret: the passcode record.
bool secret_answer(const nlohmann::json& line) {
  if (!line.is_object()) return false;
  const auto it = line.find("command");
  return it != line.end() && it->is_string() && it->get_ref<const std::string&>() == "passcode_get";
}

// Parameters of a URL whose values are credentials: the above and sign-in codes.
bool credential_param(std::string_view name) {
  // The suffix test catches names that credential_key() lets pass: "api_key" folds to "apikey".
  const std::string n = folded(name);
  return credential_key(name) || n == "code" || n.ends_with("key") || n == "state";
}

nlohmann::json scrubbed(const nlohmann::json& v) {
  if (v.is_string()) return without_credential_params(v.get<std::string>());
  if (v.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& item : v) out.push_back(scrubbed(item));
    return out;
  }
  if (!v.is_object()) return v;
  nlohmann::json out = nlohmann::json::object();
  // A credential key loses its whole value, whatever its type, without a look inside. The key
  // itself stays, so the report still shows that the member was there.
  for (const auto& [k, item] : v.items()) out[k] = credential_key(k) ? nlohmann::json(kE2eRedacted) : scrubbed(item);
  return out;
}

}  // namespace

// The caller owns the returned stream; null means that the file could not be opened or did not
// qualify. A symbolic link as the last path component is refused.
FILE* open_e2e_report(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  struct stat st {};
  // The mode given to open() counts only for a new file, so an existing one with 0644 is narrowed
  // to 0600 here. Working on the descriptor keeps these checks on the very file that was opened.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ((st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0)) {
    ::close(fd);
    return nullptr;
  }
  // On success the stream takes over the descriptor, and fclose() closes both.
  FILE* f = ::fdopen(fd, "a");
  if (!f) ::close(fd);
  return f;
}

// Works on any text, not just URLs: "/cb?code=ab&x=1#state=z" keeps x=1 and loses "ab" and "z".
// Text before the first "?" or "#" is copied unchanged.
std::string without_credential_params(const std::string& text) {
  const size_t start = text.find_first_of("?#");
  if (start == std::string::npos) return text;
  std::string out = text.substr(0, start);
  // Parameters are separated by "&" (and ";"); a "?" or "#" starts the next part.
  size_t at = start;
  // At the top of each turn text[at] is a separator. One at the very end gives an empty parameter,
  // which is copied as nothing, and the loop ends.
  while (at < text.size()) {
    out.push_back(text[at]);  // the separator
    const size_t end = text.find_first_of("&;?#", at + 1);
    const std::string_view param =
        std::string_view(text).substr(at + 1, (end == std::string::npos ? text.size() : end) - at - 1);
    // The first "=" splits the parameter, so for "token=a=b" all of "a=b" is replaced. A parameter
    // without "=" is kept.
    const size_t eq = param.find('=');
    if (eq != std::string_view::npos && credential_param(param.substr(0, eq))) {
      out.append(param.substr(0, eq + 1));
      out.append(kE2eRedacted);
    } else {
      out.append(param);
    }
    if (end == std::string::npos) break;
    at = end;
  }
  return out;
}

nlohmann::json e2e_report_line(const nlohmann::json& line) {
  nlohmann::json out = scrubbed(line);
  // A null value is kept, so the report can still tell an empty answer from a hidden one.
  if (secret_answer(line) && out.contains("value") && !out["value"].is_null()) out["value"] = kE2eRedacted;
  return out;
}

}  // namespace mvx::shell
