/*
 * Sends the requests for thumbnails, media limits and URL previews through the caller's Client and
 * turns the answers into typed results. The two JSON answers are fetched and parsed in separate
 * functions, so a body obtained elsewhere can be parsed without a request. A failed step ends a
 * call early through MVX_TRY. The parsers themselves fail on one thing: a body that is not a JSON
 * object.
 */
#include "platform/matrix/media_extra.h"

#include "platform/matrix/api_paths.h"

namespace mvx::matrix {

using detail::v1;

Result<DownloadedMedia> download_thumbnail(const Context& ctx, Client& client, const MxcUri& uri,
                                           const ThumbnailOptions& options) {
  // Both sides must be at least 1, so 0 by 96 is refused here without a request.
  if (options.width <= 0 || options.height <= 0)
    return Error(ErrorKind::Generic, "matrix client: thumbnail sizes must be positive");
  ApiRequest req;
  req.path = v1({"media", "thumbnail", uri.server_name, uri.media_id});
  req.query = {{"width", std::to_string(options.width)},
               {"height", std::to_string(options.height)},
               {"method", options.method == ThumbnailMethod::Crop ? "crop" : "scale"}};
  // Left out when false, so the server's own default applies.
  if (options.animated) req.query.emplace_back("animated", "true");
  auto resp = MVX_TRY(client.send(ctx, req));
  return DownloadedMedia{std::move(resp.body), resp.header("content-type")};
}

Result<MediaConfig> parse_media_config(const Json& body) {
  if (!body.is_object()) return Error(ErrorKind::Parse, "media config: the answer is not an object");
  MediaConfig out;
  out.upload_size = int_member(body, "m.upload.size");
  return out;
}

Result<MediaConfig> get_media_config(const Context& ctx, Client& client) {
  Json answer = MVX_TRY(client.request(ctx, "GET", v1({"media", "config"})));
  return parse_media_config(answer);
}

Result<UrlPreview> parse_url_preview(const Json& body) {
  if (!body.is_object()) return Error(ErrorKind::Parse, "URL preview: the answer is not an object");
  UrlPreview out;
  out.raw = body;
  out.title = string_member(body, "og:title");
  out.description = string_member(body, "og:description");
  out.site_name = string_member(body, "og:site_name");
  if (auto image = string_member(body, "og:image")) {
    // An image value that does not parse as an mxc URI leaves the field empty without failing the
    // preview; its text can still be read from raw.
    if (auto uri = parse_mxc_uri(*image)) out.image = std::move(uri).value();
  }
  out.image_width = int_member(body, "og:image:width");
  out.image_height = int_member(body, "og:image:height");
  out.image_size = int_member(body, "matrix:image:size");
  return out;
}

Result<UrlPreview> get_url_preview(const Context& ctx, Client& client, std::string_view url,
                                   std::optional<int64_t> ts_ms) {
  // The match is on the exact prefix, so a bare host name is refused before anything is sent.
  if (!(url.starts_with("https://") || url.starts_with("http://")))
    return Error(ErrorKind::Generic, "matrix client: only http and https pages have previews");
  Query query = {{"url", std::string(url)}};
  // Without a time the parameter is absent, which is not the same as sending 0.
  if (ts_ms) query.emplace_back("ts", std::to_string(*ts_ms));
  // The server fetches the page first: allow it more than the usual time.
  ApiRequest req;
  req.path = v1({"media", "preview_url"});
  req.query = std::move(query);
  req.timeout = std::chrono::seconds(60);
  auto resp = MVX_TRY(client.send(ctx, req));
  Json answer = MVX_TRY(parse_json(resp.body, "preview_url"));
  return parse_url_preview(answer);
}

}  // namespace mvx::matrix
