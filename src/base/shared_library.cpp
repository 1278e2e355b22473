#include "base/shared_library.hpp"

#include <dlfcn.h>

#include <fmt/format.h>

namespace zorv {

namespace {

std::string loaderReason() {
  const char* reason = ::dlerror();
  return reason != nullptr ? reason : "unknown loader error";
}

}  // namespace

Result<SharedLibrary> SharedLibrary::open(const char* soname) {
  // Local: the library's symbols serve only the table bound from it, and
  // bound now, so that a missing function fails here and not at a call.
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return fail(fmt::format("{} unavailable: {}", soname, loaderReason()));
  return SharedLibrary(handle, soname);
}

Result<void*> SharedLibrary::symbol(const char* name) const {
  (void)::dlerror();
  void* at = ::dlsym(handle_, name);
  if (at == nullptr) return fail(fmt::format("{} unavailable: {}", soname_, loaderReason()));
  return at;
}

}  // namespace zorv
