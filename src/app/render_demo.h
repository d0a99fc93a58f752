#pragma once

#include <string>

#include "app/start_values.h"
#include "catalog/app_catalog.h"
#include "view/view_state.h"

namespace varnhold::app {

// Draws the popover with the demo state into a PNG at twice its size and
// prints "rendered -> <path> (WxH)". Returns the exit status: 0, or 3 after
// saying what failed on standard error. Needs a QApplication (any platform).
int renderDemo(const catalog::AppCatalog& catalog, const std::string& path,
               const StartValues& start);

// What the demo shows of the history: a week of grades getting better.
view::HistoryView demoHistory();

} // namespace varnhold::app
