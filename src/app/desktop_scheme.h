#pragma once

#include <optional>

#include "app/start_values.h"
#include "view/theme.h"

namespace varnhold::app {

// Light or dark as the desktop prefers (VARNHOLD_THEME, the portal's
// color-scheme, the GTK theme, the desktop palette), applied to the panel's
// colours and the application palette. With `askDesktop` false only
// VARNHOLD_THEME counts (a render looks the same on every machine).
// `portal` replaces the portal's answer when given (a change it announced).
// The variables are read from `start.env`, the GTK settings under `start.home`.
view::Scheme followDesktopScheme(const StartValues& start, bool askDesktop,
                                 std::optional<unsigned> portal = std::nullopt);

} // namespace varnhold::app
