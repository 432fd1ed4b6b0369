// Serving files from the bundle's static/ folder.
#pragma once

#include <filesystem>
#include <string_view>

#include "web/http.hpp"

namespace wagbury::web {

// The media type for a file name's extension (application/octet-stream
// when unknown).
std::string_view content_type_for(std::string_view filename);

// Serves `relative` from `root`: 404 for anything outside the folder, hidden
// names or missing files; an ETag lets the browser revalidate cheaply.
Response serve_static(const Request& req, const std::filesystem::path& root, std::string_view relative);

}  // namespace wagbury::web
