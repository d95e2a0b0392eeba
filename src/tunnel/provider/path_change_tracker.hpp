#pragma once
// Decides when a change of the machine's network path calls for a new transport:
// not for the first usable path, but when a kind of interface (Wi-Fi, cellular,
// wired) comes into use, or when a path comes back after none was usable.
#include "platform/linux/path_status.hpp"

namespace velun::tunnel {

class PathChangeTracker {
 public:
  // True when the transport should be rebuilt.
  bool update(const platform::PathStatus& path);

 private:
  bool wifi_ = false;
  bool cellular_ = false;
  bool wired_ = false;
  bool satisfied_ = true;
};

}  // namespace velun::tunnel
