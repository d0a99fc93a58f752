#include "platform/linux/identity.h"

#include "util/unicode.h"

namespace varnhold::xdg {
namespace {

const DesktopEntry* findEntry(const std::vector<DesktopEntry>& entries, const std::string& id) {
    for (const auto& e : entries)
        if (e.id == id) return &e;
    return nullptr;
}

std::string withoutDesktopSuffix(std::string s) {
    if (s.ends_with(".desktop")) s.resize(s.size() - 8);
    if (auto slash = s.rfind('/'); slash != std::string::npos) s.erase(0, slash + 1);
    return s;
}

// The entry named by the window's class, without guessing from the program.
// Several entries may claim one class (emacs and emacsclient both say
// Emacs): the one whose id is the class or instance wins, then one the
// caller knows (`known`), then the first.
const DesktopEntry* matchByClass(const WindowFacts& f, const std::vector<DesktopEntry>& entries,
                                 const KnownIdentity& known) {
    const std::string instance = text::toLower(f.wmInstance), cls = text::toLower(f.wmClass);
    const auto namedByWindow = [&](const DesktopEntry& e) {
        const std::string id = text::toLower(e.id);
        return (!instance.empty() && id == instance) || (!cls.empty() && id == cls);
    };
    const DesktopEntry *first = nullptr, *knownOne = nullptr;
    for (const auto& e : entries) {
        if (e.startupWMClass.empty() ||
            (e.startupWMClass != f.wmInstance && e.startupWMClass != f.wmClass))
            continue;
        if (namedByWindow(e)) return &e;
        if (!knownOne && known && known(e.id)) knownOne = &e;
        if (!first) first = &e;
    }
    if (knownOne) return knownOne;
    if (first) return first;
    for (const auto& e : entries)
        if (namedByWindow(e)) return &e;
    return nullptr;
}

const DesktopEntry* matchByWindow(const WindowFacts& f, const std::vector<DesktopEntry>& entries,
                                  const KnownIdentity& known) {
    if (const DesktopEntry* e = matchByClass(f, entries, known)) return e;
    if (!f.executable.empty())
        for (const auto& e : entries)
            if (e.execProgram == f.executable) return &e;
    return nullptr;
}

} // namespace

Identity resolveIdentity(const WindowFacts& f, const std::vector<DesktopEntry>& entries, int ownPid,
                         const std::string& ownIdentity, const KnownIdentity& known) {
    Identity out;
    if (f.pid && *f.pid == ownPid) {
        out.identity = ownIdentity;
        out.name = "Varnhold Companion";
        return out;
    }
    for (const std::string* declared : {&f.flatpakId, &f.snapName, &f.gtkApplicationId}) {
        if (declared->empty()) continue;
        out.identity = *declared;
        out.entry = findEntry(entries, *declared);
        break;
    }
    // One GTK application id for a whole suite (LibreOffice sets
    // org.libreoffice on Writer, Calc and Impress alike) names no program of
    // its own; the window's class then names the one in front.
    if (!out.entry && f.flatpakId.empty() && f.snapName.empty() && !f.gtkApplicationId.empty()) {
        if (const DesktopEntry* e = matchByClass(f, entries, known)) {
            out.identity = e->id;
            out.entry = e;
        }
    }
    if (out.identity.empty() && !f.kdeDesktopFile.empty()) {
        out.identity = withoutDesktopSuffix(f.kdeDesktopFile);
        out.entry = findEntry(entries, out.identity);
    }
    if (out.identity.empty()) {
        out.entry = matchByWindow(f, entries, known);
        out.identity = out.entry ? out.entry->id : f.wmClass;
    }
    out.name = out.entry && !out.entry->name.empty() ? out.entry->name : f.wmClass;
    return out;
}

} // namespace varnhold::xdg
