/*
 * Builds a link card from the homeserver's preview data and, where that names a Matrix picture,
 * the picture's bytes. url_preview does the network work and hands both results to
 * link_preview_json, which works on its arguments alone. A failed preview request fails the
 * command, while a failed picture only marks the card, so its texts still reach the user.
 */
#include "timeline/url_preview.h"

#include <fmt/format.h>

#include "app/utf8.h"
#include "platform/http/http.h"
#include "platform/matrix/media.h"
#include "platform/matrix/url.h"
#include "session/base64.h"
#include "session/client_access.h"
#include "timeline/search.h"
#include "timeline/timeline_common.h"

namespace mvx::timeline {

namespace {

OJson og_text(const matrix::Json& og, std::string_view key) {
  auto s = matrix::string_member(og, key);
  if (!s) return OJson(nullptr);
  std::string_view t = app::utf8::trim(*s);
  return t.empty() ? OJson(nullptr) : OJson(std::string(t));
}

// Only an mxc address counts as a picture. An ordinary https one is treated as no picture at all:
// it is not fetched, and imageFailed stays false.
std::optional<std::string> mxc_image(const matrix::Json& og) {
  auto s = matrix::string_member(og, "og:image");
  if (!s || s->size() < 6 || !s->starts_with("mxc://")) return std::nullopt;
  return s;
}

}  // namespace

std::string_view sniff_image_type(std::string_view b) {
  if (b.size() < 4) return "image/jpeg";
  if (b.substr(0, 4) == "\x89PNG") return "image/png";
  if (b.substr(0, 2) == "\xFF\xD8") return "image/jpeg";
  if (b.substr(0, 4) == "GIF8") return "image/gif";
  // RIFF also starts other formats, such as WAV, so bytes 8 to 11 must say WEBP, which takes at
  // least 12 bytes. Anything unrecognised falls back to JPEG.
  if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return "image/webp";
  return "image/jpeg";
}

// `image` has three states: an empty optional leaves the picture null, an error sets imageFailed,
// and bytes become a data URL.
OJson link_preview_json(std::string_view url, const matrix::Json& og, const std::optional<Result<std::string>>& image) {
  OJson out = OJson::object();
  out["url"] = std::string(url);
  out["title"] = og_text(og, "og:title");
  out["description"] = og_text(og, "og:description");
  out["siteName"] = og_text(og, "og:site_name");
  out["image"] = nullptr;
  bool failed = false;
  if (image) {
    // The limit is inclusive: 4194304 bytes are still inlined, one more counts as a failure, and
    // so does an empty download.
    if (!image->ok() || image->value().empty() || image->value().size() > kPreviewImageMaxBytes) {
      failed = true;
    } else {
      const std::string& bytes = image->value();
      out["image"] = fmt::format("data:{};base64,{}", sniff_image_type(bytes), session::base64_encode(bytes));
    }
  }
  out["imageFailed"] = failed;
  // A site name alone does not make a card, but a failed picture does, so that the failure can be
  // shown.
  if (out["title"].is_null() && out["description"].is_null() && out["image"].is_null() && !failed) return nullptr;
  return out;
}

Result<OJson> url_preview(const Context& ctx, app::AppState& state, std::string_view url) {
  auto client = MVX_TRY(session::client_from(state));
  auto token = client->access_token();
  if (!token) return make_error(std::string(kNoToken));
  http::Request req;
  req.method = "GET";
  req.url = matrix::build_url(client->homeserver_url(), {"_matrix", "media", "v3", "preview_url"},
                              {{"url", std::string(url)}});
  req.bearer = *token;
  // Status errors are turned into "preview: HTTP …" below, so the client must hand the response
  // back instead of failing.
  req.fail_on_status = false;
  req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kRequestTimeout);
  http::Client http;
  auto resp = http.send(ctx, req);
  if (!resp.ok()) return make_error("preview: " + resp.error().message);
  if (resp->status < 200 || resp->status > 299) return make_error(fmt::format("preview: HTTP {}", resp->status));
  auto og = matrix::parse_json(resp->body, "preview");
  if (!og.ok()) return make_error("preview: тело — " + og.error().message);

  // Stays unset when the preview names no mxc picture; link_preview_json relies on this to tell
  // "none" from "failed".
  std::optional<Result<std::string>> image;
  if (auto mxc = mxc_image(*og)) {
    auto uri = matrix::parse_mxc_uri(*mxc);
    if (!uri.ok()) {
      // An unparsable mxc address is treated like a failed download, so the title and description
      // survive.
      image = Result<std::string>(uri.error());
    } else {
      // Through the client's own request path (an expired token is renewed there), and no
      // further than the largest picture a card takes.
      auto media = matrix::download_media(ctx.with_timeout(kMediaTimeout), *client, *uri, kPreviewImageMaxBytes);
      image = media.ok() ? Result<std::string>(std::move(media->bytes)) : Result<std::string>(media.error());
    }
  }
  return link_preview_json(url, *og, image);
}

}  // namespace mvx::timeline
