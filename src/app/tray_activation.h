#pragma once

#include <optional>

#include <QPoint>

namespace varnhold::app {

// A StatusNotifierItem host says where the user clicked in its Activate
// call, but Qt drops that point. Once installed, the calls are watched on
// their way in and the point kept.
void watchTrayActivations();

// The point (in Qt's screen coordinates) of an Activate call in the last
// second; nullopt when there was none or the host sent no position (0, 0).
std::optional<QPoint> recentActivationPoint();

} // namespace varnhold::app
