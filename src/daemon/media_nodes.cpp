#include "daemon/media_nodes.h"

#include "artwork/nodes.h"
#include "daemon/log.h"
#include "media/nodes.h"
#include "mixing/nodes.h"

namespace oru::daemon {

media::NodeEnv MediaNodeEnv(const workflow::NodeExecutor& ex, const std::string& toolsPath, Logger* log) {
    media::NodeEnv env;
    env.fallbackProject = ex.Fallback.projectPath;
    env.toolsPath = toolsPath;
    if (log) {
        // Debug lines (unreadable casting files and the like) stay out of the
        // shared daemon log; the rest is one line with its attributes, which the
        // media nodes keep free of keys and presigned URLs.
        env.log = [log](std::string_view level, std::string_view message,
                        const std::vector<std::pair<std::string, std::string>>& attrs) {
            if (level == "debug") return;
            std::string line;
            if (level != "info") line.append(level).append(": ");
            line.append(message);
            for (const auto& [k, v] : attrs) line.append(" ").append(k).append("=").append(v);
            log->Info(line);
        };
    }
    return env;
}

void InstallMediaNodes(workflow::NodeExecutor& ex, const std::string& toolsPath, Logger* log) {
    const media::NodeEnv env = MediaNodeEnv(ex, toolsPath, log);
    media::installSpeechNodes(ex, env);
    mixing::installNodes(ex, env);
    artwork::installNodes(ex, env);
}

}  // namespace oru::daemon
