// qovplat_dl.cpp: loading shared libraries and looking functions up by name.
#include <dlfcn.h>
#include <link.h>

#include "qovplat.h"

namespace {

// Wraps the dynamic loader and keeps its error text per thread; success leaves the old text in
// place, so the return value, not the text, tells whether a call failed.
thread_local std::string t_dlError;

void CaptureDlError() {
  const char* text = dlerror();
  t_dlError = text ? text : "unknown dynamic loader error";
}

}  // namespace

void* PlatDlOpen(const char* file) {
  if (file == nullptr || *file == '\0') {
    t_dlError = "no library name";
    return nullptr;
  }
  dlerror();
  // RTLD_NOW makes an unresolved function fail here, not at its first call.
  void* library = dlopen(file, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) CaptureDlError();
  return library;
}

void* PlatDlSym(void* library, const char* name) {
  if (library == nullptr || name == nullptr) {
    t_dlError = "no library or no function name";
    return nullptr;
  }
  dlerror();
  void* address = dlsym(library, name);
  // A symbol whose value is null also counts as a failure; dlerror then returns null and the
  // fallback text is stored.
  if (address == nullptr) CaptureDlError();
  return address;
}

bool PlatDlClose(void* library) {
  if (library == nullptr) return false;
  dlerror();
  if (dlclose(library) != 0) {
    CaptureDlError();
    return false;
  }
  return true;
}

std::string PlatDlErrorText() {
  return t_dlError;
}

std::string PlatDlLoadedPath(void* library) {
  struct link_map* map = nullptr;
  // A failed query gives an empty path and leaves t_dlError unchanged.
  if (library == nullptr || dlinfo(library, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr || map->l_name == nullptr)
    return std::string();
  return map->l_name;
}
