#include "util/modules.h"

#include <dlfcn.h>
#include <filesystem>

#include "build_config.h"

namespace varnhold::modules {

namespace {

// The module beside the program's own modules: <prefix>/<module dir>/<file>,
// with the program in <prefix>/bin (or a test in <build>/tests). Looked up
// by path first: a sanitizer's dlopen wrapper hides our run path from the
// loader.
std::string besideProgram(const char* file) {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    return (exe.parent_path().parent_path() / config::kModuleSubdir / file).string();
}

} // namespace

void* symbol(const char* file, const char* name, std::string* error) {
    // dlopen counts references and returns the same handle to every caller;
    // it is thread-safe, and the module is never closed.
    void* handle = nullptr;
    if (const auto path = besideProgram(file); !path.empty() && std::filesystem::exists(path))
        handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) handle = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        if (error) *error = ::dlerror();
        return nullptr;
    }
    void* found = ::dlsym(handle, name);
    if (!found && error) *error = std::string(file) + " has no " + name;
    return found;
}

} // namespace varnhold::modules
