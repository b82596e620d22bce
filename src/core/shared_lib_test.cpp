/*
 * Checks the loader against the real C library and an absent one, then inspects the built programs
 * with readelf. The first test calls through a resolved pointer and pins both error texts; the
 * second keeps the libraries opened on demand out of the programs' dynamic sections.
 */
#include "core/shared_lib.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace {

TEST(SharedLibrary, FillsTheTableOrSaysWhatIsMissing) {
    void* found = nullptr;
    const core::SharedSymbol strlenOnly[] = {{"strlen", &found}};
    ASSERT_TRUE(core::loadSharedLibrary("libc.so.6", strlenOnly));
    EXPECT_EQ(reinterpret_cast<decltype(&std::strlen)>(found)("four"), 4u);

    void* none = nullptr;
    // A name that resolves comes first, so the failure has to come from the second entry of the
    // table.
    const core::SharedSymbol missing[] = {{"strlen", &found}, {"zarno_no_such_function", &none}};
    auto noFunction = core::loadSharedLibrary("libc.so.6", missing);
    ASSERT_FALSE(noFunction);
    EXPECT_EQ(noFunction.error().message(), "load libc.so.6: no function zarno_no_such_function");

    auto noLibrary = core::loadSharedLibrary("libzarno-absent.so.1", strlenOnly);
    ASSERT_FALSE(noLibrary);
    // The soname appears twice: once from the loader function's own prefix, once at the start of
    // the dlerror text.
    EXPECT_EQ(noLibrary.error().message(),
              "load libzarno-absent.so.1: libzarno-absent.so.1: cannot open shared object file: No such file or "
              "directory");
}

// The programs open libcurl and the drawing libraries when a command first
// needs them; linked directly, they would double every command's start-up.
TEST(SharedLibrary, ProgramsDoNotLinkTheLibrariesTheyOpenLater) {
    for (const std::string& program : {testsupport::programPath(), testsupport::toolsProgramPath()}) {
        const auto r = testsupport::run({"/usr/bin/readelf", "-d", program});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        // At least one NEEDED entry must show up, or empty output would satisfy the absence checks
        // below.
        ASSERT_NE(r.out.find("(NEEDED)"), std::string::npos) << r.out;
        for (const char* lib : {"libcurl", "libcairo", "libpango", "libgobject", "libglib"})
            EXPECT_EQ(r.out.find(lib), std::string::npos) << program << " links " << lib;
    }
}

}  // namespace
