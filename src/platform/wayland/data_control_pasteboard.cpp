#include "platform/wayland/data_control_pasteboard.h"

namespace varnhold::wayland {
namespace {

constexpr std::size_t kKept = 4;

} // namespace

ClipboardContents DataControlPasteboard::textContents(const std::string& text) {
    ClipboardContents c;
    // Not STRING or TEXT: those promise Latin-1 to X11 clients.
    for (const char* type : {"text/plain;charset=utf-8", "text/plain", "UTF8_STRING"})
        c.items.emplace_back(type, text);
    return c;
}

long DataControlPasteboard::changeCount() { return m_port.changes(); }

std::optional<std::string> DataControlPasteboard::string() {
    std::lock_guard lock(m_mutex);
    const long generation = m_port.changes();
    auto contents = m_port.read();
    if (!contents) return std::nullopt;
    auto text = contents->text();
    if (m_seen.empty() || m_seen.back().generation != generation) {
        m_seen.push_back({generation, std::move(*contents)});
        if (m_seen.size() > kKept) m_seen.pop_front();
    }
    return text;
}

void DataControlPasteboard::clearContents() {
    std::lock_guard lock(m_mutex);
    const long now = m_port.changes();
    for (auto it = m_seen.rbegin(); it != m_seen.rend(); ++it) {
        if (it->generation >= now) continue;
        if (!it->contents.text() && !it->contents.items.empty()) {
            m_port.set(it->contents);
            return;
        }
        break;
    }
    m_port.set({});
}

void DataControlPasteboard::setString(const std::string& text) {
    std::lock_guard lock(m_mutex);
    // The oldest match: the clipboard from before the copy, not the copy itself.
    for (const auto& seen : m_seen) {
        if (seen.contents.text() == text) {
            m_port.set(seen.contents);
            return;
        }
    }
    m_port.set(textContents(text));
}

std::optional<std::string> DataControlPasteboard::selectionString() { return m_port.readPrimary(); }

} // namespace varnhold::wayland
