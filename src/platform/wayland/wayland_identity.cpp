#include "platform/wayland/wayland_identity.h"

#include <algorithm>

#include "util/files.h"

namespace varnhold::wayland {
namespace {

std::string iniValue(const std::string& text, const std::string& group, const std::string& key) {
    bool in = false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.front() == '[')
            in = line == "[" + group + "]";
        else if (in && line.starts_with(key + "="))
            return line.substr(key.size() + 1);
    }
    return {};
}

} // namespace

xdg::WindowFacts windowFacts(const std::string& appId, std::optional<int> pid,
                             const std::vector<xdg::DesktopEntry>& entries,
                             const std::filesystem::path& proc) {
    xdg::WindowFacts f;
    f.pid = pid;
    const bool named = !appId.empty() && std::any_of(entries.begin(), entries.end(),
                                                     [&](const auto& e) { return e.id == appId; });
    if (named) {
        f.gtkApplicationId = appId;
    } else {
        f.wmInstance = appId;
        f.wmClass = appId;
    }
    if (!pid) {
        f.executable = appId;
        return f;
    }
    const auto dir = proc / std::to_string(*pid);
    if (auto info = files::readFile(dir / "root/.flatpak-info"))
        f.flatpakId = iniValue(*info, "Application", "name");
    if (auto attr = files::readFile(dir / "attr/current"); attr && attr->starts_with("snap.")) {
        const auto rest = attr->substr(5);
        f.snapName = rest.substr(0, rest.find('.'));
    }
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink(dir / "exe", ec);
    if (!ec) f.executable = exe.filename().string();
    return f;
}

} // namespace varnhold::wayland
