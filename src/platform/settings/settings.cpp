/*
 * Builds the installation's settings by laying a JSON object over existing values, one key at a
 * time. The built-in text takes the same path as the settings file: defaults() applies it to empty
 * Settings, and from_json() applies the document on top of that result. load() finds and reads the
 * file and joins what was rejected into one text; a bad key costs just that key, while a file that
 * does not parse leaves the defaults. current() loads once under g_mu and shares the result, and
 * set_current() swaps it.
 */
#include "platform/settings/settings.h"

#include "platform/http/url.h"

#include <cstdlib>
#include <algorithm>
#include <cctype>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>

namespace mvx::settings {

namespace {

using Json = nlohmann::json;

// Built-in defaults of this build. The hosts are reserved example names: an installation
// points them at its own servers through the settings file.
const char* const kDefaults = R"json({
  "homeserverUrl": "https://matrix.morvex.example",
  "authOrigin": "https://auth.morvex.example",
  "volqBaseUrl": "https://volq.morvex.example/volq",
  "mailOrigin": "https://mail.morvex.example",
  "learningOrigin": "https://learning.morvex.example",
  "assistantOrigin": "https://assistant.morvex.example",
  "translationOrigin": "https://translate.morvex.example",
  "livekitOrigin": "https://livekit.morvex.example",
  "versionManifestOrigin": "https://www.morvex.example",
  "updateHost": "https://updates.morvex.example",
  "updaterPubkey": "",
  "appToken": "mvxDesktop_0000000000000",
  "operatorAccount": "@operator:morvex.example",
  "trustedBotAccounts": [],
  "hardcodedBotAccounts": [],
  "supportRoomId": "!support:morvex.example",
  "cardOnlyBotAccount": "@cardbot:morvex.example",
  "permalinkBase": "https://matrix.to",
  "discoveryExemptViewers": [],
  "bridgeBotAccounts": [],
  "nonHumanAccounts": [],
  "miniappPlatformDomain": "",
  "versionManifest": {},
  "miniappCatalog": [
    {"id": "vandrel-tasks", "name": "Задачи", "icon": "\u2705", "url": "https://tasks.apps.morvex.example/",
     "description": "Задачи и поручения команды", "auth": "matrix_openid", "publisher": "@admin:morvex.example",
     "version": "1.0", "operator": "Vandrel", "operatorScope": "vandrel", "owner": "@admin:morvex.example",
     "catalog": true, "official": true, "contractVerified": "2026-03-02 · security"},
    {"id": "vandrel-polls", "name": "Опросы", "icon": "\ud83d\udcca", "url": "https://polls.apps.morvex.example/",
     "description": "Опросы и голосования в чате", "auth": "matrix_openid", "publisher": "@admin:morvex.example",
     "version": "1.0", "operator": "Vandrel", "operatorScope": "vandrel", "owner": "@admin:morvex.example",
     "catalog": true, "official": true, "contractVerified": "2026-03-02 · security"}
  ],
  "botRegistry": [
    {"mxid": "@orders:morvex.example", "name": "Заказы", "description": "Приём заказов", "operator": "Vandrel",
     "operatorScope": "vandrel", "owner": "@admin:morvex.example", "catalog": true, "needsPin": true}
  ],
  "hiddenBotViewers": ["@operator:morvex.example", "@admin:morvex.example"],
  "miniappHostAllowlists": {}
})json";

// A missing key leaves `out` as it was without a report. A value of another type, JSON null
// included, also leaves it but adds a text, unless `problems` is null.
void take_string(const Json& doc, const char* key, std::string& out, std::vector<std::string>* problems) {
  auto it = doc.find(key);
  if (it == doc.end()) return;
  if (it->is_string()) {
    out = it->get<std::string>();
  } else if (problems) {
    problems->push_back(std::string(key) + ": expected a string");
  }
}

void take_strings(const Json& doc, const char* key, std::vector<std::string>& out,
                  std::vector<std::string>* problems) {
  auto it = doc.find(key);
  if (it == doc.end()) return;
  // One element of another type rejects the whole list: ["@a:x", 5] keeps the previous accounts.
  // An empty list passes all_of and does replace them, so a file can clear a default list.
  if (it->is_array() && std::all_of(it->begin(), it->end(), [](const Json& v) { return v.is_string(); })) {
    out = it->get<std::vector<std::string>>();
  } else if (problems) {
    problems->push_back(std::string(key) + ": expected a list of strings");
  }
}

// Replaces the value whole and merges nothing: a miniappCatalog with one entry in the file drops
// both built-in entries. Only the outer type is checked here, not the elements.
void take_json(const Json& doc, const char* key, Json& out, bool want_array, std::vector<std::string>* problems) {
  auto it = doc.find(key);
  if (it == doc.end()) return;
  if (want_array ? it->is_array() : it->is_object()) {
    out = *it;
  } else if (problems) {
    problems->push_back(std::string(key) + (want_array ? ": expected a list" : ": expected an object"));
  }
}

// A server origin we send credentials to: https, or http to a loopback host (local test
// servers), read with the URL parser. Anything else keeps the default.
void take_secure_origin(const Json& doc, const char* key, std::string& out, bool server_name_too,
                        std::vector<std::string>* problems) {
  // Works on a copy, so `out` changes only once the new value has passed.
  std::string value = out;
  take_string(doc, key, value, problems);
  // An equal value means that the key was missing, had the wrong type (already reported by
  // take_string) or repeats the present setting. In each case there is nothing to check or store.
  if (value == out) return;
  // The homeserver setting may also be a bare server name, found through discovery.
  if (server_name_too && value.find("://") == std::string::npos && !value.empty()) {
    out = value;
    return;
  }
  // An empty reason means the URL is accepted. For authOrigin a bare name such as "auth.example"
  // reaches this check too, while homeserverUrl has already taken it above.
  if (std::string why = http::insecure_url_reason(value); !why.empty()) {
    if (problems) problems->push_back(std::string(key) + ": " + why);
    return;
  }
  out = value;
}

// Serves both the built-in text and the file, so a new setting needs its line here to be read from
// either. Keys are independent: a rejected one leaves its field in `s` alone and the rest still
// apply. Problems are listed in the order of the calls below.
Settings apply(Settings s, const Json& doc, std::vector<std::string>* problems) {
  if (!doc.is_object()) {
    if (problems) problems->push_back("settings: expected a JSON object");
    return s;
  }
  take_secure_origin(doc, "homeserverUrl", s.homeserver_url, true, problems);
  take_secure_origin(doc, "authOrigin", s.auth_origin, false, problems);
  // Only the two origins above pass the URL check while loading. These are stored as written, with
  // any trailing slash; credential_base() does the trimming and checking for a base.
  take_string(doc, "volqBaseUrl", s.volq_base_url, problems);
  take_string(doc, "mailOrigin", s.mail_origin, problems);
  take_string(doc, "learningOrigin", s.learning_origin, problems);
  take_string(doc, "assistantOrigin", s.assistant_origin, problems);
  take_string(doc, "translationOrigin", s.translation_origin, problems);
  take_string(doc, "livekitOrigin", s.livekit_origin, problems);
  take_string(doc, "versionManifestOrigin", s.version_manifest_origin, problems);
  take_string(doc, "updateHost", s.update_host, problems);
  take_string(doc, "updaterPubkey", s.updater_pubkey, problems);
  // Starts from the present token, so a missing or mistyped key leaves a value that passes the
  // check below and a wrong type is reported once, not twice.
  std::string token = s.app_token;
  take_string(doc, "appToken", token, problems);
  if (valid_app_token(token)) {
    s.app_token = token;
  } else if (problems) {
    problems->push_back("appToken: expected 24 characters of letters, digits and _");
  }
  take_string(doc, "operatorAccount", s.operator_account, problems);
  take_strings(doc, "trustedBotAccounts", s.trusted_bot_accounts, problems);
  take_strings(doc, "hardcodedBotAccounts", s.hardcoded_bot_accounts, problems);
  take_string(doc, "supportRoomId", s.support_room_id, problems);
  take_string(doc, "cardOnlyBotAccount", s.card_only_bot_account, problems);
  take_string(doc, "permalinkBase", s.permalink_base, problems);
  take_strings(doc, "discoveryExemptViewers", s.discovery_exempt_viewers, problems);
  take_strings(doc, "bridgeBotAccounts", s.bridge_bot_accounts, problems);
  take_strings(doc, "nonHumanAccounts", s.non_human_accounts, problems);
  take_string(doc, "miniappPlatformDomain", s.miniapp_platform_domain, problems);
  take_json(doc, "versionManifest", s.version_manifest, false, problems);
  take_json(doc, "miniappCatalog", s.miniapp_catalog, true, problems);
  take_json(doc, "botRegistry", s.bot_registry, true, problems);
  take_strings(doc, "hiddenBotViewers", s.hidden_bot_viewers, problems);
  take_json(doc, "miniappHostAllowlists", s.miniapp_host_allowlists, false, problems);
  return s;
}

// Guards g_current and the list of retired settings. It is not recursive, and current() holds it
// during load(), so nothing that load() calls may call current() or set_current().
std::mutex g_mu;
// Null until the first current() or set_current(). The pointed-to settings are const and get
// replaced, not edited, so readers need no lock once they have the reference.
std::shared_ptr<const Settings> g_current;

}  // namespace

bool valid_app_token(const std::string& token) {
  if (token.size() != 24) return false;
  // The characters are read as unsigned char because std::isalnum is undefined for negative values
  // other than EOF, which a plain char can hold for bytes above 127.
  for (unsigned char c : token)
    if (!(std::isalnum(c) || c == '_')) return false;
  return true;
}

Result<std::string> credential_base(std::string_view key, std::string_view value, bool path_allowed) {
  std::string base(value);
  while (!base.empty() && base.back() == '/') base.pop_back();
  const auto refused = [&](std::string_view why) { return make_error(std::string(key) + ": " + std::string(why)); };
  if (base.empty()) return refused("not set");
  if (std::string why = http::insecure_url_reason(base); !why.empty()) return refused(why);
  auto parts = http::parse_url(base);
  if (!parts) return refused(parts.error().message);
  if (parts->query || parts->fragment) return refused("the URL has a query or fragment");
  // The parser's path for a bare origin has to be "/" for this test: the slashes at the end of the
  // text are already gone.
  if (!path_allowed && parts->path != "/") return refused("expected an origin without a path");
  return base;
}

// Parses the built-in text anew on each call. No problem list is passed, so a built-in value that
// fails a check leaves its field empty without any report; keep the text in step with the checks
// in apply().
Settings defaults() {
  Settings empty;
  return apply(std::move(empty), Json::parse(kDefaults), nullptr);
}

Settings from_json(const Json& doc, std::vector<std::string>* problems) {
  return apply(defaults(), doc, problems);
}

// A variable set to an empty text counts as unset. With only HOME=/home/u the base is
// /home/u/.config. Without any of the three variables there is no path, and load() then returns
// the defaults.
std::optional<std::filesystem::path> settings_file_path() {
  if (const char* p = std::getenv("MORVEX_SETTINGS"); p && *p) return std::filesystem::path(p);
  std::filesystem::path base;
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) {
    base = x;
  } else if (const char* h = std::getenv("HOME"); h && *h) {
    base = std::filesystem::path(h) / ".config";
  } else {
    return std::nullopt;
  }
  return base / "raveda.quorvel.call.desktop" / "settings.json";
}

// Writes to `problem` only when there is something to report, so the caller should pass an empty
// string, as current() does. `source` stays unset whenever plain defaults are returned.
Settings load(std::string* problem) {
  auto path = settings_file_path();
  if (!path) return defaults();
  std::error_code ec;
  if (!std::filesystem::exists(*path, ec)) return defaults();
  std::ifstream in(*path, std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  // A failed open sets failbit on `in` and is caught here. An empty file passes, since copying
  // from rdbuf() does not change the state of `in`, and is then reported as invalid JSON.
  if (!in.good() && !in.eof()) {
    if (problem) *problem = "settings: cannot read " + path->string();
    return defaults();
  }
  // With exceptions turned off, a syntax error gives a discarded value instead of a throw.
  Json doc = Json::parse(buf.str(), nullptr, false);
  if (doc.is_discarded()) {
    if (problem) *problem = "settings: " + path->string() + " is not valid JSON";
    return defaults();
  }
  std::vector<std::string> problems;
  Settings s = from_json(doc, &problems);
  // Set once the file has parsed, even if some or all of its keys were rejected.
  s.source = *path;
  if (problem && !problems.empty()) {
    std::string joined;
    for (auto& p : problems) joined += (joined.empty() ? "" : "; ") + p;
    *problem = "settings: " + joined;
  }
  return s;
}

const Settings& current() {
  // Held through the load, so threads that arrive together wait for one read of the file and the
  // problem is printed once.
  std::lock_guard g(g_mu);
  if (!g_current) {
    std::string problem;
    g_current = std::make_shared<const Settings>(load(&problem));
    if (!problem.empty()) std::cerr << "[settings] " << problem << "\n";
  }
  // Settings are replaced only at start-up or in tests, so handing out a reference is safe;
  // the old value is kept alive until process end by the leak below.
  return *g_current;
}

// Called before the first current(), it keeps the settings file from being read at all. A
// reference taken earlier goes on showing the old values; call current() again to see the new
// ones. Each replacement adds one entry to the retired list.
void set_current(Settings s) {
  std::lock_guard g(g_mu);
  static std::vector<std::shared_ptr<const Settings>> retired;  // references handed out stay valid
  if (g_current) retired.push_back(g_current);
  g_current = std::make_shared<const Settings>(std::move(s));
}

}  // namespace mvx::settings
