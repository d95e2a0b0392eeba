/*
 * Loads a system library with dlopen, resolves its functions by name for bind, and unloads it when
 * the owning object dies; a move hands the handle over so only one object closes it, and load and
 * lookup failures are logged.
 */
#include "platform/linux/shared_library.hpp"

#include <dlfcn.h>

#include <utility>

#include "core/base/log.hpp"
#include "platform/linux/platform_error.hpp"

namespace velun::platform {

Result<SharedLibrary> SharedLibrary::open(const char* soname) {
  // RTLD_NOW resolves every symbol at load, so an incomplete library fails here rather than at a
  // later call; RTLD_LOCAL keeps its symbols out of the resolution of libraries loaded later.
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = ::dlerror();
    log::system("cannot load a system library: ", reason != nullptr ? reason : soname);
    return PlatformErrc::libraryUnavailable;
  }
  return SharedLibrary(handle);
}

SharedLibrary::SharedLibrary(SharedLibrary&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

SharedLibrary& SharedLibrary::operator=(SharedLibrary&& other) noexcept {
  if (this != &other) {
    if (handle_ != nullptr) ::dlclose(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

SharedLibrary::~SharedLibrary() {
  if (handle_ != nullptr) ::dlclose(handle_);
}

void* SharedLibrary::lookup(const char* name) const {
  void* address = ::dlsym(handle_, name);
  if (address == nullptr) log::system("a loaded system library lacks the function ", name);
  return address;
}

}  // namespace velun::platform
