/*
 * Passes each pasteboard call to the port and repacks the item list between the two structs, so an
 * empty or unreadable clipboard reads as an empty snapshot.
 */
#include "platform/wayland/data_control_pasteboard.h"

namespace varnhold::wayland {

long DataControlPasteboard::changeCount() {
    return m_port.changes();
}

std::optional<std::string> DataControlPasteboard::string() {
    return m_port.readText();
}

platform::ClipboardSnapshot DataControlPasteboard::snapshot() {
    auto contents = m_port.read();
    if (!contents) return {};
    return {std::move(contents->items)};
}

void DataControlPasteboard::restore(platform::ClipboardSnapshot saved) {
    // An empty snapshot becomes empty contents, which the port takes as no clipboard.
    m_port.set(ClipboardContents{std::move(saved.targets)});
}

std::optional<std::string> DataControlPasteboard::selectionString() {
    return m_port.readPrimary();
}

} // namespace varnhold::wayland
