// Settings of the installation: server origins, accounts, keys and catalogues that differ
// between installations. They come from one JSON settings file laid over built-in defaults;
// nothing of this kind is a constant in code.
//
// The file is $MORVEX_SETTINGS when set, else $XDG_CONFIG_HOME/raveda.quorvel.call.desktop/
// settings.json (XDG_CONFIG_HOME defaulting to ~/.config). Keys are camelCase as below;
// unknown keys are ignored, a key with a value of the wrong type keeps its default.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/runtime/result.h"

namespace mvx::settings {

struct Settings {
  // "homeserverUrl": the base URL, or the server name to discover it from. URLs here and in
  // "authOrigin" must be https (http only to a loopback host) without user info; another
  // value keeps the default and is reported.
  std::string homeserver_url;
  std::string auth_origin;             // "authOrigin": device grant, token, browser sign-in
  std::string volq_base_url;           // "volqBaseUrl": escrow and DLP service, ends in "/volq"
  std::string mail_origin;             // "mailOrigin": mail/calendar and workspace backend
  std::string learning_origin;         // "learningOrigin": learning and HR portal
  std::string assistant_origin;        // "assistantOrigin"
  std::string translation_origin;      // "translationOrigin"
  std::string livekit_origin;          // "livekitOrigin": LiveKit credentials service
  std::string version_manifest_origin; // "versionManifestOrigin": serves /morvex-desktop-version.json
  std::string update_host;             // "updateHost": serves /dl/latest.json
  std::string updater_pubkey;          // "updaterPubkey": Base64 of a minisign public-key file
  std::string app_token;               // "appToken": 24 characters of [A-Za-z0-9_], user agent
  std::string operator_account;        // "operatorAccount": may install mini-apps and add bots
  std::vector<std::string> trusted_bot_accounts;  // "trustedBotAccounts": inline buttons trusted
  std::vector<std::string> hardcoded_bot_accounts; // "hardcodedBotAccounts"
  std::string support_room_id;         // "supportRoomId": receives log uploads in the fallback
  std::string card_only_bot_account;   // "cardOnlyBotAccount": added to rooms only through the chat card
  std::string permalink_base;          // "permalinkBase": origin of the public permalinks of invite links
  std::vector<std::string> discovery_exempt_viewers;  // "discoveryExemptViewers": see everyone in people lists
  std::vector<std::string> bridge_bot_accounts;       // "bridgeBotAccounts": empty = the homeserver's defaults
  std::vector<std::string> non_human_accounts;        // "nonHumanAccounts": service accounts besides the bots
  std::string miniapp_platform_domain; // "miniappPlatformDomain": mini-app pages lie on it (may frame)
  nlohmann::json version_manifest;     // "versionManifest"
  nlohmann::json miniapp_catalog;      // "miniappCatalog": built-in mini-app catalogue (array)
  nlohmann::json bot_registry;         // "botRegistry" (array)
  std::vector<std::string> hidden_bot_viewers;  // "hiddenBotViewers": see the fixed bot accounts
  nlohmann::json miniapp_host_allowlists; // "miniappHostAllowlists" (object)

  std::optional<std::filesystem::path> source;  // the file they were read from, if any
};

// The built-in defaults.
Settings defaults();

// Lays the JSON object over the defaults. Values of the wrong type keep the default and are
// reported in `problems` (one text per key); a bad app token keeps the default as well.
Settings from_json(const nlohmann::json& doc, std::vector<std::string>* problems = nullptr);

// Reads the settings file (see above). A missing file gives the defaults; an unreadable or
// unparsable file gives the defaults and an error text in `problem`.
Settings load(std::string* problem = nullptr);
std::optional<std::filesystem::path> settings_file_path();

// The process-wide settings, loaded on first use.
const Settings& current();
// Replaces the process-wide settings (start-up with an explicit file, and tests).
void set_current(Settings s);

bool valid_app_token(const std::string& token);

// The base of a service this client sends credentials to (an access token, an OpenID token,
// a sign-in code) or takes tokens from, as requests are built on it: `value` without trailing
// slashes, when it is https (http only to a loopback host) without user info, query or
// fragment, read with the URL parser, and has no path unless `path_allowed`. Otherwise an
// error naming the setting `key`; callers send nothing then.
Result<std::string> credential_base(std::string_view key, std::string_view value, bool path_allowed);

}  // namespace mvx::settings
