#pragma once
// The platform sign-in behind the start page's "sign in" button. A provider yields a
// user identifier; on Linux the default one is a stable identifier for this app on
// this machine, derived from the machine id so that the raw machine id never leaves
// the machine.
#include <memory>
#include <string>

#include "app/core/view_page.hpp"
#include "core/base/result.hpp"
#include "core/settings/common.hpp"

namespace velun::app {

class SignInProvider {
 public:
  virtual ~SignInProvider() = default;
  virtual Result<std::string> userIdentifier() = 0;
};

class MachineSignInProvider final : public SignInProvider {
 public:
  explicit MachineSignInProvider(std::string machineIdPath = "/etc/machine-id")
      : machineIdPath_(std::move(machineIdPath)) {}
  // HMAC-SHA256 keyed with the machine id over the app's own constant, shown as an
  // upper-case UUID text.
  Result<std::string> userIdentifier() override;

 private:
  std::string machineIdPath_;
};

std::unique_ptr<SignInProvider> defaultSignInProvider();

// The sign-in completion: on success the identifier goes under "IOSUserID" and the
// connect page follows ("Authorization successful."); on failure the page stays
// ("Authorization failed: " and the reason) and none is returned.
std::optional<ViewPage> completePlatformSignIn(Common& common, SignInProvider& provider);

}  // namespace velun::app
