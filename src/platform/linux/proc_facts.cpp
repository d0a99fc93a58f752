/*
 * Fills in identity facts of one process from three independent reads under its /proc directory,
 * so a failed read does not stop the others.
 */
#include "platform/linux/proc_facts.h"

#include <string>
#include <system_error>

#include "util/files.h"
#include "util/key_file.h"

namespace varnhold::xdg {
namespace {

// .flatpak-info is well under a kilobyte; an AppArmor label is one short line.
constexpr std::size_t kFlatpakInfoLimit = 64u << 10;
constexpr std::size_t kLabelLimit = 4096;

} // namespace

void addProcFacts(WindowFacts& facts, const std::filesystem::path& proc) {
    if (!facts.pid) return;
    const auto dir = proc / std::to_string(*facts.pid);
    if (auto info = files::readFile(dir / "root/.flatpak-info", kFlatpakInfoLimit))
        facts.flatpakId = keyfile::value(*info, "Application", "name").value_or("");
    if (auto label = files::readFile(dir / "attr/current", kLabelLimit);
        label && label->starts_with("snap.")) {
        // "snap.foo.bar (enforce)" loses its first five characters, then everything from the next
        // dot on, which leaves "foo". With no further dot, `find` gives npos and the whole rest is
        // kept.
        const auto rest = label->substr(5);
        facts.snapName = rest.substr(0, rest.find('.'));
    }
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink(dir / "exe", ec);
    if (!ec) facts.executable = exe.filename().string();
}

} // namespace varnhold::xdg
