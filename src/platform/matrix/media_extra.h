// More of the authenticated media API: thumbnails, the server's media limits and URL
// previews (/_matrix/client/v1/media/{thumbnail,config,preview_url}).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/matrix/client.h"
#include "platform/matrix/media.h"

namespace mvx::matrix {

enum class ThumbnailMethod { Scale, Crop };

struct ThumbnailOptions {
  int width = 96;
  int height = 96;
  ThumbnailMethod method = ThumbnailMethod::Scale;
  bool animated = false;  // ask for an animated thumbnail where the server has one
};

// GET /_matrix/client/v1/media/thumbnail/{server}/{media}: the server's nearest thumbnail.
Result<DownloadedMedia> download_thumbnail(const Context& ctx, Client& client, const MxcUri& uri,
                                           const ThumbnailOptions& options = {});

struct MediaConfig {
  std::optional<int64_t> upload_size{};  // "m.upload.size": the largest upload in bytes
};

Result<MediaConfig> get_media_config(const Context& ctx, Client& client);
Result<MediaConfig> parse_media_config(const Json& body);

// The OpenGraph data of a page as the server extracted it.
struct UrlPreview {
  Json raw = Json::object();        // every og:* member as sent
  std::optional<std::string> title{};        // og:title
  std::optional<std::string> description{};  // og:description
  std::optional<std::string> site_name{};    // og:site_name
  std::optional<MxcUri> image{};             // og:image, once the server fetched it
  std::optional<int64_t> image_width{};      // og:image:width
  std::optional<int64_t> image_height{};     // og:image:height
  std::optional<int64_t> image_size{};       // matrix:image:size, in bytes
};

// GET /_matrix/client/v1/media/preview_url?url=&ts=
Result<UrlPreview> get_url_preview(const Context& ctx, Client& client, std::string_view url,
                                   std::optional<int64_t> ts_ms = {});
Result<UrlPreview> parse_url_preview(const Json& body);

}  // namespace mvx::matrix
