#pragma once
// A system library opened at run time for the few calls that need it and closed
// afterwards: libraries the daemon uses only while it changes the system (nftables,
// sd-bus) then take no memory while the tunnel runs.
#include <cstring>
#include <string>

#include "core/base/result.hpp"

namespace velun::platform {

class SharedLibrary {
 public:
  // Opens the library by its soname; the failure is logged with the loader's reason.
  static Result<SharedLibrary> open(const char* soname);

  SharedLibrary(SharedLibrary&& other) noexcept;
  SharedLibrary& operator=(SharedLibrary&& other) noexcept;
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;
  ~SharedLibrary();

  // Points `slot` at the named function; false when the library lacks it.
  template <typename Function>
  bool bind(Function*& slot, const char* name) const {
    void* address = lookup(name);
    static_assert(sizeof(address) == sizeof(slot));
    std::memcpy(&slot, &address, sizeof(slot));  // dlsym returns functions as object pointers
    return address != nullptr;
  }

 private:
  explicit SharedLibrary(void* handle) : handle_(handle) {}
  void* lookup(const char* name) const;

  void* handle_ = nullptr;
};

}  // namespace velun::platform
