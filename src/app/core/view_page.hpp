#pragma once
// ViewPage: the page the window shows. The case order is part of the type: pages are
// compared by case. initialViewPage decides the first page at start.
#include <optional>
#include <string_view>

#include "core/settings/common.hpp"

namespace velun::app {

enum class ViewPage : int { VelunLoginView = 0, ConnectView = 1, BaseLoginView = 2 };

std::string_view rawValue(ViewPage page);
std::optional<ViewPage> viewPageFromRaw(std::string_view raw);

// On a first run the stored reply of an earlier installation is cleared; then the
// connect page when a user name is known (the default account always supplies one),
// else the sign-in page.
ViewPage initialViewPage(Common& common);

}  // namespace velun::app
