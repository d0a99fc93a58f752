#include <gtest/gtest.h>

#include "platform/wayland/compositor_ipc.h"
#include "platform/wayland/data_control_pasteboard.h"
#include "platform/wayland/session_desktop.h"
#include "platform/wayland/wayland_identity.h"
#include "platform/x11/identity.h"
#include "support/temp_dir.h"

namespace {
using namespace varnhold;
using namespace varnhold::wayland;
namespace vt = varnhold::testing;

TEST(Placeholder, Builds) {}

} // namespace
