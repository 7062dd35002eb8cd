// A stand-in for the system's desktop window manager library: records the attributes a window sets.

#include "stand_in_trace.h"

extern "C" __declspec(dllexport) HRESULT WINAPI
    DwmSetWindowAttribute(HWND, DWORD attribute, const void* value, DWORD size) {
    std::string line = "dwm attribute " + std::to_string(attribute) + " size " + std::to_string(size);
    if (size == 4) line += " value " + std::to_string(*static_cast<const int*>(value));
    traceLine(line);
    return S_OK;
}
