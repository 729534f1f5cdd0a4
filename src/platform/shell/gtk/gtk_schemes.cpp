// The web view's URI schemes: the embedded UI on app:// and the schemes registered on the
// shell, answered from the handlers on the UI thread.
#include <unistd.h>

#include <gio/gunixinputstream.h>

#include "platform/shell/gtk/gtk_shell_impl.h"

namespace mvx::shell {

namespace {

SoupMessageHeaders* to_soup(const Headers& h) {
  SoupMessageHeaders* s = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [k, v] : h) soup_message_headers_append(s, k.c_str(), v.c_str());
  return s;
}

// The body's stream: the bytes of the answer, or its file read as the view asks (a duplicate
// of the descriptor, which the stream closes). None when the file cannot be handed on.
GInputStream* body_stream(const SchemeResponse& r, gint64& size) {
  if (r.file) {
    const int fd = ::dup(r.file->fd());
    if (fd < 0) return nullptr;
    size = static_cast<gint64>(r.file->size());
    return g_unix_input_stream_new(fd, TRUE);
  }
  size = static_cast<gint64>(r.body.size());
  GBytes* bytes = g_bytes_new(r.body.data(), r.body.size());
  GInputStream* in = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  return in;
}

void finish_scheme(WebKitURISchemeRequest* rq, const SchemeResponse& r) {
  gint64 size = 0;
  GInputStream* in = body_stream(r, size);
  guint status = static_cast<guint>(r.status);
  if (!in) {
    // A file that cannot be read answers as a missing one does.
    in = g_memory_input_stream_new();
    size = 0;
    status = 404;
  }
  WebKitURISchemeResponse* rs = webkit_uri_scheme_response_new(in, size);
  webkit_uri_scheme_response_set_status(rs, status, nullptr);
  if (!r.mime.empty()) webkit_uri_scheme_response_set_content_type(rs, r.mime.c_str());
  Headers headers = r.headers;
  headers.emplace_back("Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(rs, to_soup(headers));
  webkit_uri_scheme_request_finish_with_response(rq, rs);
  g_object_unref(rs);
  g_object_unref(in);
}

struct SchemeSlot {
  GtkShell::Impl* impl;
  std::string scheme;
};

void on_scheme_request(WebKitURISchemeRequest* rq, gpointer data) {
  auto* slot = static_cast<SchemeSlot*>(data);
  auto it = slot->impl->schemes.find(slot->scheme);
  SchemeRequest req;
  req.uri = webkit_uri_scheme_request_get_uri(rq);
  const char* path = webkit_uri_scheme_request_get_path(rq);
  req.path = path ? path : "";
  const char* method = webkit_uri_scheme_request_get_http_method(rq);
  req.method = method ? method : "GET";
  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(rq)) {
    SoupMessageHeadersIter iter;
    soup_message_headers_iter_init(&iter, h);
    const char* name = nullptr;
    const char* value = nullptr;
    while (soup_message_headers_iter_next(&iter, &name, &value)) req.headers.emplace_back(name, value);
  }
  SchemeResponse resp;
  if (it != slot->impl->schemes.end()) {
    resp = it->second(req);
  } else {
    resp.status = 404;
  }
  finish_scheme(rq, resp);
}

// The embedded UI: app://main/<path>; any other host of the scheme has nothing. Every answer,
// a miss included, carries the content security policy.
SchemeResponse serve_app_asset(const GtkShell::Impl& impl, const SchemeRequest& req) {
  SchemeResponse r;
  if (!impl.config.content_security_policy.empty())
    r.headers.emplace_back("Content-Security-Policy", impl.config.content_security_policy);
  if (origin_of(req.uri.c_str()) != kAppOrigin || !impl.config.assets) {
    r.status = 404;
    return r;
  }
  auto asset = impl.config.assets(req.path);
  if (!asset) {
    r.status = 404;
    return r;
  }
  r.mime = std::move(asset->mime);
  r.body = std::move(asset->bytes);
  return r;
}

}  // namespace

void register_schemes(GtkShell::Impl& impl) {
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(impl.web_ctx);
  auto add_scheme = [&](const std::string& scheme) {
    webkit_web_context_register_uri_scheme(impl.web_ctx, scheme.c_str(), on_scheme_request,
                                           new SchemeSlot{&impl, scheme},
                                           [](gpointer p) { delete static_cast<SchemeSlot*>(p); });
    webkit_security_manager_register_uri_scheme_as_secure(sm, scheme.c_str());
  };
  impl.schemes[kAppScheme] = [p = &impl](const SchemeRequest& r) { return serve_app_asset(*p, r); };
  for (const auto& [scheme, handler] : impl.schemes) add_scheme(scheme);
}

void GtkShell::register_uri_scheme(std::string scheme, SchemeHandler handler) {
  m->schemes[std::move(scheme)] = std::move(handler);
}

}  // namespace mvx::shell
