// Addresses of the daemon's web pages as the tray opens them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tray/core/records.h"

namespace tray {

// Escapes text for a URL query component: letters, digits and "-_.~" stay, a
// space becomes "+", every other byte becomes "%XX" (upper-case hexadecimal).
std::string QueryEscape(std::string_view text);

// "http://127.0.0.1:<port><page>", e.g. page "/projects/".
std::string PageUrl(int port, std::string_view page);

// The dashboard of the newest project ("/dashboard/?projectPath=<escaped path>"),
// or the projects page when no project is known. `projects` is newest first.
std::string DashboardUrl(int port, const std::vector<ProjectInfo>& projects);

}  // namespace tray
