// Origins that a check by text could take for a loopback listener at `hostport`
// ("127.0.0.1:PORT") while the URL parser reads something else, or that carry user info:
// every service that receives a credential must refuse each of them before any request.
#pragma once

#include <string>
#include <vector>

namespace mvx::testutil {

inline std::vector<std::string> refused_origins(const std::string& hostport) {
  return {
      "http://user@" + hostport,                 // user info
      "http://user:secret@" + hostport,
      "https://user@" + hostport,
      "http://" + hostport + "@evil.example",    // an @ after a loopback prefix
      "http://" + hostport + "\\@evil.example",  // the same behind a backslash
      "http://evil.example",                     // plain http off loopback
      "http://127.0.0.1.evil.example",
      "http://evil.example/http://" + hostport,  // the loopback only in the path
      "http://" + hostport + "?@evil.example",   // a query or fragment swallows what follows
      "http://" + hostport + "#@evil.example",
      "ftp://" + hostport,
  };
}

}  // namespace mvx::testutil
