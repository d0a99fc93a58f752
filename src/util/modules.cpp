#include "util/modules.h"

#include <dlfcn.h>

namespace varnhold::modules {

void* symbol(const char* file, const char* name, std::string* error) {
    // dlopen counts references and returns the same handle to every caller;
    // it is thread-safe, and the module is never closed.
    void* handle = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        if (error) *error = ::dlerror();
        return nullptr;
    }
    void* found = ::dlsym(handle, name);
    if (!found && error) *error = std::string(file) + " has no " + name;
    return found;
}

} // namespace varnhold::modules
