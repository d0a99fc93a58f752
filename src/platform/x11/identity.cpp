/*
 * Decides which application a window belongs to, going from the strongest evidence to the weakest.
 * resolveIdentity() tries our own pid, then a declared id, then the KDE desktop file, and last the
 * window's class and program through matchByWindow(). Each later step runs only while the identity
 * is still empty, except that a lone GTK id without an entry may be replaced by a match on the
 * class. The returned entry points into the caller's vector, so it is valid only as long as that
 * vector is unchanged.
 */
#include "platform/x11/identity.h"

#include "util/unicode.h"

namespace varnhold::x11 {
namespace {

const DesktopEntry* findEntry(const std::vector<DesktopEntry>& entries, const std::string& id) {
    for (const auto& e : entries)
        if (e.id == id) return &e;
    return nullptr;
}

// Reduces a path or file name to the bare id: "/usr/share/applications/foo.desktop" becomes "foo".
std::string withoutDesktopSuffix(std::string s) {
    if (s.ends_with(".desktop")) s.resize(s.size() - 8);
    if (auto slash = s.rfind('/'); slash != std::string::npos) s.erase(0, slash + 1);
    return s;
}

// The entry named by the window's class, without guessing from the program.
const DesktopEntry* matchByClass(const WindowFacts& f, const std::vector<DesktopEntry>& entries) {
    // Two passes, so an exact StartupWMClass anywhere in the list wins over an earlier entry that
    // only matches by id, where case is ignored. The checks for empty strings keep a window
    // without a class from matching entries that leave the field blank.
    for (const auto& e : entries)
        if (!e.startupWMClass.empty() &&
            (e.startupWMClass == f.wmInstance || e.startupWMClass == f.wmClass))
            return &e;
    const std::string instance = text::toLower(f.wmInstance), cls = text::toLower(f.wmClass);
    for (const auto& e : entries) {
        const std::string id = text::toLower(e.id);
        if ((!instance.empty() && id == instance) || (!cls.empty() && id == cls)) return &e;
    }
    return nullptr;
}

const DesktopEntry* matchByWindow(const WindowFacts& f, const std::vector<DesktopEntry>& entries) {
    if (const DesktopEntry* e = matchByClass(f, entries)) return e;
    if (!f.executable.empty())
        for (const auto& e : entries)
            if (e.execProgram == f.executable) return &e;
    return nullptr;
}

} // namespace

Identity resolveIdentity(const WindowFacts& f, const std::vector<DesktopEntry>& entries, int ownPid,
                         const std::string& ownIdentity) {
    Identity out;
    if (f.pid && *f.pid == ownPid) {
        out.identity = ownIdentity;
        out.name = "Varnhold Companion";
        return out;
    }
    // The first id that is set decides, even when no entry has it; out.entry is then null.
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
        if (const DesktopEntry* e = matchByClass(f, entries)) {
            out.identity = e->id;
            out.entry = e;
        }
    }
    if (out.identity.empty() && !f.kdeDesktopFile.empty()) {
        out.identity = withoutDesktopSuffix(f.kdeDesktopFile);
        out.entry = findEntry(entries, out.identity);
    }
    if (out.identity.empty()) {
        out.entry = matchByWindow(f, entries);
        // With no match at all the class itself is the identity, which may be empty.
        out.identity = out.entry ? out.entry->id : f.wmClass;
    }
    out.name = out.entry && !out.entry->name.empty() ? out.entry->name : f.wmClass;
    return out;
}

} // namespace varnhold::x11
