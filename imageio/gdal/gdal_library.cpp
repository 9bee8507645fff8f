#include "imageio/gdal/gdal_library.h"

#include <dlfcn.h>

#include <cassert>
#include <mutex>

#include "base/console_line.h"

namespace {

struct Loaded {
    GdalFunctions functions{};
    bool ok = false;
    std::string error;
};

// Looks up `name` into `*slot`; false when the library lacks it.
template <typename F>
bool lookUp(void* library, const char* name, F* slot, std::string* missing) {
    void* address = dlsym(library, name);
    if (address == nullptr) {
        if (missing->empty()) *missing = name;
        return false;
    }
    // POSIX guarantees that a function's address survives this conversion.
    *slot = reinterpret_cast<F>(address);
    return true;
}

Loaded load() {
    Loaded result;
    // The library of the GDAL the tool was built against, by its versioned
    // name, so that only a compatible one is taken, and found where the
    // dynamic loader finds the libraries the tool is linked with.
    void* library = dlopen(DESPECKLE_GDAL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* why = dlerror();
        result.error = "Error: GDAL can not be loaded (" +
                       consoleLine(why != nullptr ? why : DESPECKLE_GDAL_LIBRARY) + ")!";
        return result;
    }
    GdalFunctions& f = result.functions;
    std::string missing;
    bool all = true;
#define DESPECKLE_LOOK_UP(name) all = lookUp(library, #name, &f.name, &missing) && all;
    DESPECKLE_GDAL_FUNCTIONS(DESPECKLE_LOOK_UP)
#undef DESPECKLE_LOOK_UP
    if (!all) {
        // The library stays loaded: GDAL's libraries are not made to be
        // unloaded again.
        result.error =
            "Error: GDAL can not be loaded (" DESPECKLE_GDAL_LIBRARY " has no " + missing + ")!";
        return result;
    }
    f.GDALAllRegister();
    result.ok = true;
    return result;
}

const Loaded& loaded() {
    static const Loaded once = load();
    return once;
}

}  // namespace

bool loadGdal(std::string* error) {
    const Loaded& l = loaded();
    if (!l.ok && error != nullptr) *error = l.error;
    return l.ok;
}

const GdalFunctions& gdal() {
    assert(loaded().ok);
    return loaded().functions;
}
