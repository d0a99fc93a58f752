#include "platform/gnome/gnome_session.h"
#include "session/session.h"

namespace varnhold::session {
namespace {

// GNOME on Wayland: native windows only through our Shell extension.
struct GnomeOneShot final : Desktop {
    explicit GnomeOneShot(std::unique_ptr<gnome::GnomeBackend> b)
        : Desktop(b->desktop, b->desktop), backend(std::move(b)) {}
    std::unique_ptr<gnome::GnomeBackend> backend;
};

} // namespace

std::unique_ptr<Desktop> openGnomeDesktop(const Options& options) {
    auto shell = gnome::connectGnome(options.env, options.home, options.ownIdentity);
    if (shell.note && options.diagnostics)
        *options.diagnostics << "varnhold: " << *shell.note << "\n";
    if (shell.backend) return std::make_unique<GnomeOneShot>(std::move(shell.backend));
    // The extension is silent: what the compositor and XWayland show.
    return openWaylandDesktop(options);
}

} // namespace varnhold::session
