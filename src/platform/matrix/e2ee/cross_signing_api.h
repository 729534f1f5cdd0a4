// TrustApi: the homeserver calls behind cross-signing, secret storage and the key backup, as
// one small interface so that the trust decisions can be exercised without a server.
// ClientTrustApi is the implementation over a signed-in Client.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/matrix/client.h"
#include "platform/matrix/json_util.h"
#include "platform/matrix/user_interactive_auth.h"
#include "platform/runtime/context.h"
#include "platform/runtime/result.h"

namespace mvx::matrix::e2ee {

inline constexpr std::string_view kWrongRoomKeysVersion = "M_WRONG_ROOM_KEYS_VERSION";

// Answers the "auth" object of a user-interactive authentication challenge (its session
// included), or an error when it cannot.
using UiaCallback = std::function<Result<Json>(const UiaChallenge& challenge)>;

// A UiaCallback that answers the password stage for `user_id`.
UiaCallback password_uia(std::string user_id, std::string password);

class TrustApi {
 public:
  virtual ~TrustApi() = default;

  // Global account data of the signed-in user; nothing when the server has none.
  virtual Result<std::optional<Json>> get_account_data(const Context& ctx, std::string_view type) = 0;
  virtual Status put_account_data(const Context& ctx, std::string_view type, const Json& content) = 0;

  // POST /keys/device_signing/upload (with user-interactive authentication through `auth`).
  virtual Status upload_cross_signing_keys(const Context& ctx, const Json& body, const UiaCallback& auth) = 0;
  // POST /keys/signatures/upload: body[user_id][key_id] = signed object. A signature the
  // server refused (its "failures") is an error.
  virtual Status upload_signatures(const Context& ctx, const Json& body) = 0;

  // GET /room_keys/version: the current backup version, nothing when there is none (404
  // M_NOT_FOUND). Any other failure is an error.
  virtual Result<std::optional<Json>> get_backup_version(const Context& ctx) = 0;
  // POST /room_keys/version; answers the new version.
  virtual Result<std::string> create_backup_version(const Context& ctx, const Json& body) = 0;
  virtual Status delete_backup_version(const Context& ctx, const std::string& version) = 0;
  // PUT /room_keys/keys?version= with {"rooms": …}.
  virtual Status put_room_keys(const Context& ctx, const std::string& version, const Json& body) = 0;
  // GET /room_keys/keys[/{room_id}]?version=: {"rooms": …} for all rooms, {"sessions": …} for
  // one room. Nothing stored answers an empty object.
  virtual Result<Json> get_room_keys(const Context& ctx, const std::string& version,
                                     const std::optional<std::string>& room_id) = 0;
};

class ClientTrustApi final : public TrustApi {
 public:
  explicit ClientTrustApi(std::shared_ptr<Client> client) : m_client(std::move(client)) {}

  Result<std::optional<Json>> get_account_data(const Context& ctx, std::string_view type) override;
  Status put_account_data(const Context& ctx, std::string_view type, const Json& content) override;
  Status upload_cross_signing_keys(const Context& ctx, const Json& body, const UiaCallback& auth) override;
  Status upload_signatures(const Context& ctx, const Json& body) override;
  Result<std::optional<Json>> get_backup_version(const Context& ctx) override;
  Result<std::string> create_backup_version(const Context& ctx, const Json& body) override;
  Status delete_backup_version(const Context& ctx, const std::string& version) override;
  Status put_room_keys(const Context& ctx, const std::string& version, const Json& body) override;
  Result<Json> get_room_keys(const Context& ctx, const std::string& version,
                             const std::optional<std::string>& room_id) override;

 private:
  std::shared_ptr<Client> m_client;
};

}  // namespace mvx::matrix::e2ee
