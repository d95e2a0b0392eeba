#include "daemon/service_notify.hpp"

#include <systemd/sd-daemon.h>

#include <cstdlib>

#include "platform/linux/shared_library.hpp"

namespace velun::daemon {

void notifyServiceManager(const char* state) {
  // Without a notification socket there is no one to tell, and no reason to load
  // libsystemd; with one, it is loaded for this message only.
  if (std::getenv("NOTIFY_SOCKET") == nullptr) return;
  auto library = platform::SharedLibrary::open("libsystemd.so.0");
  decltype(&sd_notify) notify = nullptr;
  if (library && library->bind(notify, "sd_notify")) notify(0, state);
}

}  // namespace velun::daemon
