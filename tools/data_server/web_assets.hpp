// The farm's pages, their scripts and their style sheet, built into the program from the
// files in tools/data_server/web/ (see embed_web.cmake), so that a server needs no folder of
// its own beside it.
#pragma once

#include <string_view>
#include <vector>

namespace data_server {

struct WebAsset {
  std::string_view path;          // "/overview.html", "/farm.js", ...
  std::string_view content_type;  // "text/html; charset=utf-8", ...
  std::string_view body;
};

const std::vector<WebAsset>& web_assets();

}  // namespace data_server
