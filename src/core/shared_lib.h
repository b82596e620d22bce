// A shared library opened when first needed rather than when the program
// starts. A program linked against libcurl or cairo maps those libraries and
// the dozens they pull in (TLS, Kerberos, LDAP, fonts, glib...) at every
// start, which doubles the start-up time of a short command that never uses
// them. A module that needs such a library only now and then resolves a table
// of its functions here, on first use.
#pragma once

#include <span>
#include <string>

#include "core/error.h"

namespace core {

// One function of the library: its exported name and where its address goes.
struct SharedSymbol {
    const char* name;
    void** address;
};

// Opens `soname` (for example "libcurl.so.4") and fills every symbol's
// address. The library stays loaded for the rest of the program. The error
// reads like "load libcurl.so.4: <the loader's reason>" or
// "load libcurl.so.4: no function curl_easy_init".
Status loadSharedLibrary(const std::string& soname, std::span<const SharedSymbol> symbols);

}  // namespace core
