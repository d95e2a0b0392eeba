/*
 * Maps ViewPage to the text it is stored as and back again, and picks the first page to show.
 */
#include "app/core/view_page.hpp"

#include "core/base/log.hpp"
#include "core/settings/settings_keys.hpp"

namespace velun::app {

std::string_view rawValue(ViewPage page) {
  switch (page) {
    case ViewPage::VelunLoginView: return "VelunLoginView";
    case ViewPage::ConnectView: return "ConnectView";
    case ViewPage::BaseLoginView: return "BaseLoginView";
  }
  // A value outside the enum's cases falls back to "ConnectView".
  return "ConnectView";
}

std::optional<ViewPage> viewPageFromRaw(std::string_view raw) {
  // Looks the text up by comparing it with each case's rawValue, so an unknown text gives no page.
  for (const ViewPage page : {ViewPage::VelunLoginView, ViewPage::ConnectView, ViewPage::BaseLoginView}) {
    if (rawValue(page) == raw) return page;
  }
  return std::nullopt;
}

ViewPage initialViewPage(Common& common) {
  const Result<bool> firstRun = common.isFirstRun();
  if (firstRun && *firstRun) {
    // A failure to clear the reply is only logged, and the page is still chosen.
    if (const std::error_code error = common.setText(settings_key::REPLY, "")) {
      log::system("cannot clear the stored reply: ", error.message());
    }
  }
  const Result<std::string> username = common.username();
  // A user name that cannot be read, or an empty one, leads to the sign-in page.
  return username && !username->empty() ? ViewPage::ConnectView : ViewPage::VelunLoginView;
}

}  // namespace velun::app
