#pragma once
// Tells systemd about velund's state ("READY=1", "STOPPING=1") when it runs as a
// notify service; elsewhere a no-op.
namespace velun::daemon {

void notifyServiceManager(const char* state);

}  // namespace velun::daemon
