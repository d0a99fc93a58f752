#pragma once

#include <optional>

#include "view/theme.h"

namespace varnhold::app {

// Light or dark as the desktop prefers (VARNHOLD_THEME, the portal's
// color-scheme, the GTK theme, the desktop palette), applied to the panel's
// colours and the application palette. With `askDesktop` false only
// VARNHOLD_THEME counts (a render looks the same on every machine).
// `portal` replaces the portal's answer when given (a change it announced).
view::Scheme followDesktopScheme(bool askDesktop, std::optional<unsigned> portal = std::nullopt);

} // namespace varnhold::app
