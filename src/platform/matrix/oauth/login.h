// Turning freshly issued OAuth tokens into a Matrix session: the homeserver's whoami names
// the user and the device the tokens belong to.
#pragma once

#include <string>

#include "platform/http/http.h"
#include "platform/matrix/oauth/metadata.h"
#include "platform/matrix/oauth/tokens.h"
#include "platform/matrix/responses.h"
#include "platform/matrix/session.h"
#include "platform/runtime/context.h"
#include "platform/runtime/result.h"

namespace mvx::matrix::oauth {

// GET /_matrix/client/v3/account/whoami with the access token as bearer.
Result<WhoamiResponse> whoami_with(const Context& ctx, const http::Client& http,
                                   const std::string& homeserver_url, const std::string& access_token);

// The OAuth session of `tokens`: user and device from whoami (a device is required), the
// token endpoint and issuer from the metadata.
Result<Session> session_from_tokens(const Context& ctx, const http::Client& http,
                                    const std::string& homeserver_url, const AuthServerMetadata& metadata,
                                    const std::string& client_id, const TokenResponse& tokens);

}  // namespace mvx::matrix::oauth
