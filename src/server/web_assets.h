// The service's web pages and the browser libraries they load, compiled into the
// program so that a server is one file to deploy.
#pragma once

#include <span>
#include <string_view>

namespace quillbeam::server {

struct WebAsset {
  std::string_view name;  // as served under /assets/ (the pages themselves by file name)
  std::string_view content_type;
  std::string_view body;
};

std::span<const WebAsset> web_assets();
const WebAsset* find_web_asset(std::string_view name);

}  // namespace quillbeam::server
