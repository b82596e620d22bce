/*
 * Fills a BuildInfo from macros the build may define, falling back to the defaults below, and
 * normalises the date alone.
 */
#include "version/version.h"

#include "core/timeutil.h"

#ifndef ZARNO_VERSION
#define ZARNO_VERSION "0.0.90"
#endif
#ifndef ZARNO_COMMIT
#define ZARNO_COMMIT "unknown"
#endif
#ifndef ZARNO_BUILD_DATE
#define ZARNO_BUILD_DATE "unknown"
#endif

namespace version {

std::string normaliseBuildDate(const std::string& stamped) {
    if (stamped == "unknown") return stamped;
    auto t = core::parseRfc3339(stamped);
    return t ? core::formatRfc3339(*t) : stamped;
}

BuildInfo getBuildInfo() {
    BuildInfo b;
    b.version = ZARNO_VERSION;
    b.commit = ZARNO_COMMIT;
    b.buildDate = normaliseBuildDate(ZARNO_BUILD_DATE);
    // Adjacent string literals, joined at compile time, so __VERSION__ must stay a literal.
    b.compiler = "g++ " __VERSION__;
    b.schemaSetVersion = "1.0";
    return b;
}

}  // namespace version
