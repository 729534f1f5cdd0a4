#include "session/signin/support/standin.h"

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

namespace mvx::testutil {

namespace {
// A new context per request, so the 20-second limit covers one control call and not a whole test.
Context ctl_ctx() { return Context::background().with_timeout(Millis(20000)); }
}  // namespace

Result<DelegatedStack> DelegatedStack::from_env() {
  const char* dir = std::getenv("MORVEX_TEST_DELEGATED_DIR");
  if (!dir || !*dir) return Error(ErrorKind::Generic, "MORVEX_TEST_DELEGATED_DIR is not set");
  std::ifstream in(std::filesystem::path(dir) / "stack.json");
  std::stringstream ss;
  ss << in.rdbuf();
  // Parsing does not throw here: a missing file leaves the text empty, which is no JSON object and
  // ends in the same Parse error as broken content.
  auto j = nlohmann::json::parse(ss.str(), nullptr, false);
  if (!j.is_object()) return Error(ErrorKind::Parse, "stack.json is unreadable");
  DelegatedStack s;
  s.standin_url = j.value("standin_url", "");
  s.homeserver_url = j.value("homeserver_url", "");
  s.server_name = j.value("server_name", "");
  s.secret = j.value("secret", "");
  return s;
}

Result<nlohmann::json> DelegatedStack::control(const std::string& method, const std::string& path,
                                               const nlohmann::json& body) const {
  http::Client http;
  http::Request req;
  req.method = method;
  req.url = standin_url + "/__test/" + path;
  if (method != "GET") {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = body.dump();
  }
  auto resp = MVX_TRY(http.send(ctl_ctx(), req));
  return resp.json();
}

Status DelegatedStack::approve_device(const std::string& uri_or_code, const std::string& user, bool deny) const {
  nlohmann::json body{{"user", user}, {"deny", deny}};
  // The text itself decides: one containing :// goes as a whole verification URI, anything else as
  // the bare user code.
  if (uri_or_code.find("://") != std::string::npos) body["verification_uri_complete"] = uri_or_code;
  else body["user_code"] = uri_or_code;
  MVX_TRY(control("POST", "approve_device", body));
  return ok_status();
}

Result<std::string> DelegatedStack::authorize(const std::string& url, const std::string& user, bool deny) const {
  auto out = MVX_TRY(control("POST", "authorize", {{"url", url}, {"user", user}, {"deny", deny}}));
  if (!out.contains("redirect")) return Error(ErrorKind::Generic, out.dump());
  return out["redirect"].get<std::string>();
}

Status DelegatedStack::add_phone_user(const std::string& phone, const std::string& user, const std::string& code,
                                      const nlohmann::json& extra) const {
  // The extra fields go in first, so phone, user and code win over entries of the same name.
  nlohmann::json body = extra;
  body["phone"] = phone;
  body["user"] = user;
  body["code"] = code;
  MVX_TRY(control("POST", "phone/users", body));
  return ok_status();
}

Status DelegatedStack::set_config(const nlohmann::json& config) const {
  MVX_TRY(control("POST", "config", config));
  return ok_status();
}

Status DelegatedStack::add_fault(const nlohmann::json& rule) const {
  MVX_TRY(control("POST", "fault", rule));
  return ok_status();
}

Status DelegatedStack::clear_faults() const {
  MVX_TRY(control("DELETE", "fault"));
  return ok_status();
}

Result<nlohmann::json> DelegatedStack::requests() const { return control("GET", "requests"); }

Status DelegatedStack::clear_requests() const {
  MVX_TRY(control("DELETE", "requests"));
  return ok_status();
}

std::string unique_localpart(const std::string& prefix) {
  // Seeded once per process, so later calls continue one sequence instead of restarting it.
  static std::mt19937_64 rng{std::random_device{}()};
  static const char* digits = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string out = prefix;
  for (int i = 0; i < 8; ++i) out.push_back(digits[rng() % 36]);
  return out;
}

}  // namespace mvx::testutil
