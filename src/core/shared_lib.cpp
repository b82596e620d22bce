#include "core/shared_lib.h"

#include <dlfcn.h>

namespace core {

Status loadSharedLibrary(const std::string& soname, std::span<const SharedSymbol> symbols) {
    // Local: the library's names resolve only through the table, never in
    // place of the program's own.
    void* handle = dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = dlerror();
        return fail("load " + soname + ": " + (why ? why : "cannot open"));
    }
    for (const SharedSymbol& s : symbols) {
        void* address = dlsym(handle, s.name);
        if (!address) return fail("load " + soname + ": no function " + s.name);
        *s.address = address;
    }
    return {};
}

}  // namespace core
