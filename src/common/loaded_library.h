#pragma once

#if !defined(_WIN32)
#include <dlfcn.h>

namespace norvane {

// Takes one function of a library opened with dlopen; false when the library lacks it.
template <typename Function>
bool bindSymbol(void* handle, const char* name, Function& function) {
    function = reinterpret_cast<Function>(dlsym(handle, name));
    return function != nullptr;
}

}  // namespace norvane
#endif
