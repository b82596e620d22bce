/*
 * Looks up the embedded pages by exact path in a table defined in a generated source, and picks a
 * media type from the end of a file name.
 */
#include "zarnod/web_assets.h"

namespace zarnod {

// Defined in the generated source.
extern const WebAsset kWebAssets[];
extern const std::size_t kWebAssetCount;

const WebAsset* findWebAsset(std::string_view path) {
    for (std::size_t i = 0; i < kWebAssetCount; ++i)
        if (kWebAssets[i].path == path) return &kWebAssets[i];
    return nullptr;
}

std::string_view mediaTypeOf(std::string_view path) {
    struct Kind {
        std::string_view ext, type;
    };
    static constexpr Kind kinds[] = {
        {".html", "text/html; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"}, {".json", "application/json"},
        {".svg", "image/svg+xml"},             {".png", "image/png"},
        {".jpg", "image/jpeg"},                {".jpeg", "image/jpeg"},
        {".ico", "image/x-icon"},              {".mp3", "audio/mpeg"},
        {".wav", "audio/wav"},                 {".pdf", "application/pdf"},
        {".woff2", "font/woff2"},              {".txt", "text/plain; charset=utf-8"},
    };
    // The size test comes first because the subtraction is unsigned and would wrap for a path
    // shorter than the extension. The match is case-sensitive, so "A.PNG" falls through to the
    // general type.
    for (const auto& k : kinds)
        if (path.size() >= k.ext.size() && path.substr(path.size() - k.ext.size()) == k.ext) return k.type;
    return "application/octet-stream";
}

}  // namespace zarnod
