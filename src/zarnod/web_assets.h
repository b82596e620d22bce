// The app's pages (HTML, CSS, JavaScript, images under src/zarnod/web/), built
// into the program, so zarnod needs no file beside it at run time. The table
// is generated at build time by cmake/embed_web.cmake.
#pragma once

#include <cstddef>
#include <string_view>

namespace zarnod {

struct WebAsset {
    std::string_view path;  // relative to web/, e.g. "dashboard/index.html"
    std::string_view data;
};

// The asset at `path`, or nullptr.
const WebAsset* findWebAsset(std::string_view path);
// The media type of a file name by its extension.
std::string_view mediaTypeOf(std::string_view path);

}  // namespace zarnod
