/*
 * Puts the validator kit, the login and menu entries and a separate copy of the program in place,
 * and takes them away again. An install copies the kit, runs its Python script through the shell,
 * and learns the outcome from status files the script leaves, since its output is discarded. Then
 * come the command link, the program copy and the desktop entries. Folders that were missing
 * beforehand are recorded, so that an uninstall can remove the empty ones later. An uninstall
 * first has the kit undo its wiring, and that answer decides how much of the kit may go.
 */
#include "installer/kit_installer.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <map>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "build_config.h"
#include "detection/harness_config.h"
#include "platform/shell_extension.h"
#include "util/files.h"
#include "util/translate.h"
#include "util/unicode.h"

namespace varnhold::installer {
namespace fs = std::filesystem;

namespace {

// The default cap, 64 MiB, leaves room for kit files. JSON files and desktop entries are read with
// a cap of 1 MiB instead.
constexpr std::size_t kMaxReadBytes = 64u << 20;

// The kit's home for both commands, whatever the session's environment
// holds: the uninstall must find what the install wired.
constexpr const char* kKitHome = "export BRINDO_HOME=\"$HOME/.brindo\"\n";

// The label shown to the user, then the key: it is looked up in the wired set and names the tool's
// status file, as in status/codex.json. Refusals and harness states both take their label from
// here, which lets wiringReport match them by text.
const std::pair<const char*, const char*> kTools[] = {
    {"Claude Code", "claude"}, {"Codex", "codex"}, {"OpenClaw", "openclaw"}, {"Cursor", "cursor"}};

// Works on the text of the path and does not resolve links, so two routes to one folder through a
// link stay different. If the current directory cannot be read, a relative path is still cleaned
// up but remains relative.
fs::path normalised(const fs::path& p) {
    std::error_code ec;
    fs::path n = fs::absolute(p, ec).lexically_normal();
    if (ec) n = p.lexically_normal();
    return n.has_filename() ? n : n.parent_path(); // "a/b/" and "a/b" are one place
}

// Compares whole path components, not characters: /home/ann2 is not under /home/ann, though its
// text begins the same way. A folder counts as being under itself.
bool isUnder(const fs::path& path, const fs::path& dir) {
    const fs::path p = normalised(path), d = normalised(dir);
    auto [end, _] = std::mismatch(d.begin(), d.end(), p.begin(), p.end());
    return end == d.end();
}

// A regular file's bytes (a FIFO is refused, not waited on), capped.
std::optional<std::string> readRegular(const fs::path& path, std::size_t cap = kMaxReadBytes) {
    return files::readFile(path, cap);
}

// Errors are dropped, and a path that is not there is no error, so this also serves to clear
// leftovers that may or may not exist.
void removeEntry(const fs::path& p) {
    std::error_code ec;
    fs::remove_all(p, ec); // a link is removed, never followed
}

// A file replaced whole or not at all: a full disk leaves the old one.
bool copyFileAtomically(const fs::path& from, const fs::path& to, unsigned mode) {
    // An unreadable source gives false before the target is touched.
    const auto bytes = readRegular(from);
    return bytes && files::writeAtomically(to, *bytes, mode);
}

// A folder copied beside its place first, then moved there.
void copyDirectoryAtomically(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    // The temporary name sits in the target's own folder because a rename cannot cross file
    // systems. For standing/abc it is standing/.abc.new.
    const fs::path tmp = to.parent_path() / ("." + to.filename().string() + ".new");
    // A leftover from a run that was cut short would otherwise be merged into the new copy.
    removeEntry(tmp);
    fs::copy(from, tmp, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    if (ec) {
        removeEntry(tmp);
        return;
    }
    // A rename does not replace a folder that has something in it, so the old one has to go first.
    // By now the new copy is complete.
    removeEntry(to);
    fs::rename(tmp, to, ec);
    if (ec) removeEntry(tmp);
}

// Shortens a path in the home for reports: with the home /home/ann, /home/ann/.codex/x becomes
// ~/.codex/x. The check for a slash right after the home keeps /home/anna/x as it is.
std::string displayPath(const std::string& file, const fs::path& home) {
    const std::string h = normalised(home).string();
    if (file.size() > h.size() && file.compare(0, h.size(), h) == 0 && file[h.size()] == '/')
        return "~" + file.substr(h.size());
    return file;
}

// A missing, unreadable or malformed file gives nothing. Any valid JSON passes, whatever its
// shape, so callers must check for an object or array themselves.
std::optional<nlohmann::json> readJson(const fs::path& path) {
    const auto text = readRegular(path, 1u << 20);
    if (!text) return std::nullopt;
    try {
        return nlohmann::json::parse(*text);
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

// A missing key, a value that is not a string and a parent that is not an object all give an empty
// string, so a status file of an unexpected shape does not throw.
std::string textAt(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) return {};
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string{};
}

// The value of `key` in the [Desktop Entry] group of an entry's text.
std::optional<std::string> desktopValue(const std::string& text, const std::string& key) {
    bool inMain = false;
    std::size_t start = 0;
    // The comparison is <= so that the text after the last newline is looked at too. At the end of
    // the text, end equals the size, start becomes size + 1 and the loop stops.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.starts_with("[")) {
            // Any other group header ends the main group, so a key of the same name in an action
            // group is not picked up.
            inMain = line == "[Desktop Entry]";
        } else if (inMain && line.starts_with(key)) {
            std::size_t at = key.size();
            while (at < line.size() && line[at] == ' ')
                ++at;
            // The = must follow the key, with spaces allowed between. Looking for Name therefore
            // passes over Name[de]=..., which also starts with the key. The first match wins.
            if (at < line.size() && line[at] == '=') {
                ++at;
                while (at < line.size() && line[at] == ' ')
                    ++at;
                return line.substr(at);
            }
        }
        start = end + 1;
    }
    return std::nullopt;
}

// The regular files under `dir` by their path inside it (links as links).
std::map<std::string, fs::path> treeFiles(const fs::path& dir) {
    std::map<std::string, fs::path> out;
    std::error_code ec;
    // A missing folder or an error on the way ends the walk, and what was found so far is
    // returned. Folders themselves are not listed, so empty ones do not count in a comparison, and
    // linked folders are not entered.
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code kind;
        if (it->is_symlink(kind) || it->is_regular_file(kind))
            out[it->path().lexically_relative(dir).string()] = it->path();
    }
    return out;
}

// Same size, then the same bytes (links: the same target).
bool sameFile(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    const bool linkA = fs::is_symlink(fs::symlink_status(a, ec));
    const bool linkB = fs::is_symlink(fs::symlink_status(b, ec));
    // A link matches only another link with the same target text. A link and a regular file with
    // equal bytes count as different.
    if (linkA || linkB) return linkA && linkB && fs::read_symlink(a, ec) == fs::read_symlink(b, ec);
    const auto sizeA = fs::file_size(a, ec);
    if (ec) return false;
    const auto sizeB = fs::file_size(b, ec);
    if (ec || sizeA != sizeB) return false;
    std::ifstream inA(a, std::ios::binary), inB(b, std::ios::binary);
    if (!inA || !inB) return false;
    std::vector<char> bufA(1u << 16), bufB(1u << 16);
    while (inA && inB) {
        inA.read(bufA.data(), static_cast<std::streamsize>(bufA.size()));
        inB.read(bufB.data(), static_cast<std::streamsize>(bufB.size()));
        // The last read usually comes up short and fails the stream, but gcount still tells how
        // much arrived. With 70000 bytes the first pass compares 65536 and the second 4464, before
        // the loop condition is tested again.
        if (inA.gcount() != inB.gcount() ||
            !std::equal(bufA.begin(), bufA.begin() + inA.gcount(), bufB.begin()))
            return false;
    }
    // Both streams must have stopped at the end of the file. A read error also ends the loop, but
    // without eof, and then counts as a difference.
    return inA.eof() && inB.eof();
}

bool sameTree(const fs::path& a, const fs::path& b) {
    const auto filesA = treeFiles(a), filesB = treeFiles(b);
    // With equal counts, finding each name of one side on the other proves that both hold the same
    // names, so one loop is enough.
    if (filesA.size() != filesB.size()) return false;
    for (const auto& [name, path] : filesA) {
        const auto other = filesB.find(name);
        if (other == filesB.end() || !sameFile(path, other->second)) return false;
    }
    return true;
}

// `fresh` takes the place of `target` in one step; what was there is removed.
bool moveIntoPlace(const fs::path& fresh, const fs::path& target) {
    std::error_code ec;
    // symlink_status does not follow links, so a link that points nowhere still counts as
    // something in the way.
    if (!fs::exists(fs::symlink_status(target, ec))) {
        fs::rename(fresh, target, ec);
        return !ec;
    }
    // A folder cannot be renamed over a full one: the two swap places instead.
    if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
        // After the swap the old content is under the name `fresh`, so this removes the old one,
        // not the new.
        removeEntry(fresh);
        return true;
    }
    // A file system without the swap: the old one steps aside first.
    const fs::path old = fresh.parent_path() / ("." + target.filename().string() + ".old");
    removeEntry(old);
    fs::rename(target, old, ec);
    if (ec) return false;
    fs::rename(fresh, target, ec);
    if (ec) {
        // The new one could not be moved in, so the old one goes back to its place.
        fs::rename(old, target, ec);
        return false;
    }
    removeEntry(old);
    return true;
}

// Either key is enough, as desktops differ in which one they write. A missing key compares unequal
// to both texts, so an entry without them counts as on.
bool switchedOff(const std::string& entryText) {
    return desktopValue(entryText, "Hidden") == "true" ||
           desktopValue(entryText, "X-GNOME-Autostart-enabled") == "false";
}

} // namespace

// Inside single quotes the shell leaves everything alone except the closing quote. A quote in the
// text therefore closes the string, adds an escaped quote and opens it again: it's becomes
// 'it'\''s'. An empty text becomes '', which is still one argument.
std::string shellQuote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// Escapes a text for a string value in a desktop entry. Nothing is returned when the text cannot
// be written there, which is the case for invalid UTF-8 and for control characters other than
// newline, tab and carriage return.
std::optional<std::string> desktopString(const std::string& text) {
    if (!text::isValidUtf8(text)) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\r':
            out += "\\r";
            break;
        case ' ':
            out += i == 0 ? "\\s" : " "; // a leading space would be trimmed
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
            out += c;
        }
    }
    return out;
}

// Two layers of escaping, in this order. For a$b the first gives "a\$b" and the second doubles the
// backslash, so the file holds "a\\$b". A single backslash ends up as four, and 50% becomes
// "50%%". Nothing is returned when desktopString refuses the text.
std::optional<std::string> desktopExecArgument(const std::string& text) {
    // Inside the quotes ", `, $ and \ take a backslash and a literal % is %%;
    // the value's string escaping then goes over the whole of it.
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        if (c == '%') quoted += '%';
        quoted += c;
    }
    return desktopString(quoted + "\"");
}

std::string connectHost(const std::string& connectUrl) {
    std::string rest = connectUrl;
    if (auto scheme = rest.find("://"); scheme != std::string::npos) rest = rest.substr(scheme + 3);
    const std::string host = rest.substr(0, rest.find_first_of("/?#"));
    return host + "/connect";
}

// Names the tools found wired, less those the kit refused in this run, and then gives one line for
// each refusal. With no tool left to name it falls back to a general phrase, so the sentence still
// reads.
std::string wiringReport(const std::vector<Harness>& status, const InstallResult& result,
                         const std::string& connectUrl) {
    // A tool the kit refused is not claimed, even when its file names a
    // quorvel entry of the user's own.
    const auto refused = [&](const std::string& label) {
        return std::any_of(result.refused.begin(), result.refused.end(),
                           [&](const Refusal& r) { return r.label == label; });
    };
    std::string labels;
    for (const auto& h : status)
        if (h.wired && !refused(h.label)) labels += (labels.empty() ? "" : ", ") + h.label;
    if (labels.empty()) labels = i18n::translate("Installer", "your coding tools");
    std::string text = i18n::fill(
        i18n::translate("Installer", "Validation is now active in: %1.\nGet your free key at %2, "
                                     "then export BRINDO_API_KEY."),
        {labels, connectHost(connectUrl)});
    for (const auto& r : result.refused)
        text += "\n" + i18n::fill(i18n::translate("Installer", "%1 was not wired: %2 %3.",
                                                  "tool, file, reason"),
                                  {r.label, r.file, r.reason});
    return text;
}

// An empty list means the kit could be removed whole. Otherwise the text tells the user to run
// brindo_install.py from the kit's home, so removeKit must keep that script whenever `left` has
// entries.
std::string uninstallReport(const std::vector<LeftEntry>& left) {
    if (left.empty())
        return i18n::translate(
            "Installer",
            "Everything was removed — your own config was left intact. Thanks for trying it.");
    std::string text = i18n::translate(
        "Installer", "Varnhold was removed, but Quorvel validation is still set up in:");
    for (const auto& l : left)
        text += "\n" + i18n::fill(i18n::translate("Installer", "%1 %2.", "file, reason"),
                                  {l.file, l.reason});
    text += "\n" + i18n::translate(
                       "Installer",
                       "The validator it runs stays in ~/.brindo until that entry is gone: take it "
                       "out by hand, or fix the file and run python3 ~/.brindo/brindo_install.py "
                       "uninstall all --global. The rest of your config was left intact.");
    return text;
}

// Read afresh from the tools' own config at each call, in the order of kTools. Nothing is
// remembered from the last install.
std::vector<Harness> KitInstaller::harnessStatus() const {
    const auto wired = detection::HarnessConfig::wired(m.home);
    std::vector<Harness> out;
    for (auto [label, key] : kTools)
        out.push_back({label, wired.count(key) > 0});
    return out;
}

bool KitInstaller::isInstalled() {
    // A first run cut short (a full disk, a crash) leaves empty or partial
    // scripts: anything but the bundled bytes counts as not installed.
    const fs::path kit = m.resourceDir / "kit";
    bool compared = false;
    for (const char* name : {"validate.py", "brindo_install.py"}) {
        const auto bundled = readRegular(kit / name);
        // A script this program does not bring along cannot be compared and is passed over.
        if (!bundled) continue;
        compared = true;
        const auto installed = readRegular(brindoHome() / name);
        if (!installed || installed->size() != bundled->size() || *installed != *bundled)
            return false;
    }
    // With nothing bundled to compare, the presence of validate.py has to do.
    return compared || files::exists(brindoHome() / "validate.py");
}

// A tool is tried when its folder is in the home or its command is on the PATH. `|| true` lets the
// loop go on after a failure, and the tool is still added to `wired`, which therefore means tried,
// not done. If none was found, claude and codex are wired anyway. Without python3 the script ends
// quietly with 0.
std::string KitInstaller::installScript() {
    return std::string(kKitHome) +
           "PY=$(command -v python3) || exit 0\n"
           "wired=\"\"\n"
           "for h in claude codex openclaw; do\n"
           "  if [ -d \"$HOME/.$h\" ] || command -v \"$h\" >/dev/null 2>&1; then\n"
           "    \"$PY\" \"$BRINDO_HOME/brindo_install.py\" \"$h\" --global >/dev/null 2>&1 || "
           "true; wired=\"$wired $h\"\n"
           "  fi\n"
           "done\n"
           "[ -n \"$wired\" ] || { \"$PY\" \"$BRINDO_HOME/brindo_install.py\" claude --global "
           ">/dev/null 2>&1\n"
           "                     \"$PY\" \"$BRINDO_HOME/brindo_install.py\" codex  --global "
           ">/dev/null 2>&1; }";
}

// The exit code is forced to success and the output dropped. What really happened is read by
// takeOutWiring from the report file.
std::string KitInstaller::kitUninstallCommand() {
    return std::string(kKitHome) +
           "python3 \"$BRINDO_HOME/brindo_install.py\" uninstall all --global >/dev/null 2>&1 || "
           "true";
}

// Failures are not reported from here. A script that could not be copied shows up in isInstalled,
// which compares the bytes.
void KitInstaller::copyKit() {
    const fs::path kit = m.resourceDir / "kit";
    const fs::path dest = brindoHome();
    std::error_code ec;
    fs::create_directories(dest / "standing", ec);
    for (const char* name : {"validate.py", "brindo_install.py"})
        copyFileAtomically(kit / name, dest / name, 0755);
    fs::directory_iterator it(kit / "standing", ec);
    if (!ec) {
        for (const auto& entry : it) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with("._")) continue;
            std::error_code kind;
            if (entry.is_directory(kind))
                copyDirectoryAtomically(entry.path(), dest / "standing" / name);
            else if (!copyFileAtomically(entry.path(), dest / "standing" / name, 0644)) {
                // The bytes could not be read or written. A plain copy is tried instead, which can
                // carry over a link as a link; the old entry has to go first because this copy
                // does not overwrite.
                removeEntry(dest / "standing" / name);
                fs::copy(entry.path(), dest / "standing" / name, fs::copy_options::copy_symlinks,
                         kind);
            }
        }
    }
    if (files::exists(m.resourceDir / "app-catalog.json"))
        copyFileAtomically(m.resourceDir / "app-catalog.json", dest / "app-catalog.json", 0644);
    // The kit path goes into the shell quoted: a home with quotes or $ in
    // its name must neither break the line nor run anything.
    const std::string d = dest.string();
    // Acts on whatever scripts are there now, so ones left from an earlier install also get the
    // mode when the copy above did not succeed.
    m.sh("chmod 0755 " + shellQuote(d + "/validate.py") + " " +
         shellQuote(d + "/brindo_install.py") + " 2>/dev/null");
}

// Relies on runInstall having deleted the status files before the script ran. Otherwise a refusal
// from an earlier run would be reported again.
std::vector<Refusal> KitInstaller::readRefusals() const {
    std::vector<Refusal> out;
    for (auto [label, key] : kTools) {
        const auto status = readJson(brindoHome() / "status" / (std::string(key) + ".json"));
        if (!status || textAt(*status, "result") != "refused") continue;
        out.push_back(
            {label, displayPath(textAt(*status, "file"), m.home), textAt(*status, "reason")});
    }
    return out;
}

// Returns a note for the user, or nothing when there is nothing to tell. copyKit does not place
// bin/brindo, so this has to run after the script; without that file no link is made.
std::optional<std::string> KitInstaller::linkCommand() {
    const fs::path target = brindoHome() / "bin/brindo";
    if (!files::exists(target)) return std::nullopt;
    const fs::path link = commandLink();
    std::error_code ec;
    // The link itself is examined, not its target, so a link that points nowhere still counts as
    // taken. Anything there that does not point to our command is left untouched.
    const auto state = fs::symlink_status(link, ec);
    if (fs::exists(state)) {
        if (!fs::is_symlink(state) || fs::read_symlink(link, ec) != target)
            return i18n::translate(
                "Installer",
                "The brindo command was not linked: ~/.local/bin/brindo is already there "
                "and not ours.");
    } else {
        fs::create_directories(link.parent_path(), ec);
        fs::create_symlink(target, link, ec);
        if (ec)
            return i18n::fill(
                i18n::translate("Installer",
                                "The brindo command could not be linked into ~/.local/bin (%1)."),
                {ec.message()});
    }
    return std::nullopt;
}

// Gives the note only when the link is there and ours, its folder is missing from PATH, and the
// marker file is absent. It does not write the marker: the caller does that once the note is
// really shown.
std::optional<std::string> KitInstaller::pathNote() const {
    const fs::path link = commandLink();
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(link, ec)) ||
        fs::read_symlink(link, ec) != brindoHome() / "bin/brindo")
        return std::nullopt;
    bool onPath = false;
    const std::string path = envValue("PATH").value_or("");
    for (std::size_t start = 0; start <= path.size();) {
        std::size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        const std::string dir = path.substr(start, end - start);
        // An empty piece, as between the colons in /usr/bin::/bin, stands for the current folder
        // and is skipped. Normalising both sides lets a trailing slash match.
        if (!dir.empty() && normalised(dir) == normalised(link.parent_path())) onPath = true;
        start = end + 1;
    }
    if (onPath || files::exists(pathNoteMarker())) return std::nullopt;
    return i18n::translate(
        "Installer",
        "The brindo command is in ~/.local/bin, which is not on your PATH; add it there to "
        "run “brindo grade <file>” from a shell.");
}

// The order matters. The missing folders and the old kit are noted before anything is written,
// stale status files go before the script runs, and the refusals and the link are looked at after
// it.
void KitInstaller::runInstall(bool firstRun) {
    if (!m.hasPython3()) {
        m.alerts.show(
            i18n::translate("Installer", "Python 3 is required"),
            i18n::translate(
                "Installer",
                "Varnhold runs the validator with python3, which isn’t installed. Install "
                "python3 with your package manager (for example: sudo apt install "
                "python3), then choose “Wire my tools” from the menu."),
            AlertStyle::warning);
        return;
    }
    // Starts empty so that notes and refusals of an earlier run do not turn up in this report.
    m_last = {};
    const auto missing = missingFolders();
    // A repair of a broken kit is not a first run the user needs the page for.
    const bool kitWasThere = files::exists(brindoHome() / "validate.py");
    std::error_code ec;
    // Without a resource folder nothing is copied, and the script runs with whatever kit is
    // already in place.
    const bool haveResources = !m.resourceDir.empty() && fs::is_directory(m.resourceDir, ec);
    if (haveResources) copyKit();
    for (auto [label, key] : kTools)
        removeEntry(brindoHome() / "status" / (std::string(key) + ".json"));
    m.sh(installScript());
    m_last.refused = readRefusals();
    if (auto note = linkCommand()) m_last.notes.push_back(*note);
    if (!m.noPersist)
        if (auto note = persistToApplications()) m_last.notes.push_back(*note);
    if (m.desktopExtension) m.desktopExtension(true);
    // Compares with the list taken at the start, so folders made by the command link and the
    // desktop extension are covered as well.
    recordMadeFolders(missing);
    const auto path = pathNote();
    if (firstRun) {
        // The first run shows no report; what it would say goes to stderr.
        for (const auto& r : m_last.refused)
            std::cerr << "varnhold: " << r.label << " was not wired: " << r.file << " " << r.reason
                      << ".\n";
        for (const auto& note : m_last.notes)
            std::cerr << "varnhold: " << note << "\n";
        if (!m.noOpen && !kitWasThere) m.openUrl(m.connectUrl);
        // The PATH note is neither printed nor marked as said here, so a later run from the menu
        // can still show it.
        return;
    }
    if (path) { // said once, in the first report that can say it
        m_last.notes.push_back(*path);
        files::writeAtomically(pathNoteMarker(), "", 0600);
    }
    m.alerts.show(i18n::translate("Installer", "Varnhold is wired"),
                  wiringReport(harnessStatus(), m_last, m.connectUrl), AlertStyle::informational);
}

// A variable set to an empty text is treated as not set, as the XDG rules ask for their folders.
std::optional<std::string> KitInstaller::envValue(const std::string& name) const {
    if (!m.env) return std::nullopt;
    auto value = m.env(name);
    if (value && value->empty()) return std::nullopt;
    return value;
}

fs::path KitInstaller::xdgDir(const char* variable, const char* fallback) const {
    const auto value = envValue(variable);
    return files::xdgBaseDir(value ? value->c_str() : nullptr, m.home, fallback);
}

fs::path KitInstaller::autostartEntry() const {
    return xdgDir("XDG_CONFIG_HOME", ".config") / "autostart" / (m.bundleId + ".desktop");
}

fs::path KitInstaller::menuEntry() const {
    return xdgDir("XDG_DATA_HOME", ".local/share") / "applications" / (m.bundleId + ".desktop");
}

// True means the program is left where it is: no copy is made and the entries start it in place.
// The order of the checks counts, since the installed copy and anything in the home are ruled out
// before the system folders are tried. A tree in /srv/app is a system one when another user owns
// it, and is copied when the current user does.
bool KitInstaller::runsFromSystemPrefix() const {
    const fs::path prefix = normalised(m.runningPrefix);
    if (prefix == normalised(installedCopy())) return false;
    if (files::exists(prefix / "CMakeCache.txt")) return false; // a build tree
    if (isUnder(prefix, m.home)) return false; // downloaded or unpacked by the user
    for (const char* system : {"/usr", "/opt", "/snap", "/nix", "/gnu"})
        if (isUnder(prefix, system)) return true;
    // Elsewhere: a tree the user unpacked is theirs; one set up by someone else is not.
    struct stat st {};
    // A prefix that cannot be examined also counts as a system one, so no copy is attempted from
    // it.
    return ::stat(prefix.c_str(), &st) != 0 || st.st_uid != ::geteuid();
}

// The answer depends on what is on disk now, so persistToApplications makes the copy before it
// writes the entries. The result ends in bin/varnhold, and callers go up two levels to get the
// prefix.
fs::path KitInstaller::startExecutable() const {
    const fs::path copy = installedCopy() / "bin/varnhold";
    // No copy (none wanted, or it could not be made): start what runs now.
    if (runsFromSystemPrefix() || !files::exists(copy))
        return normalised(m.runningPrefix) / "bin/varnhold";
    return copy;
}

std::optional<fs::path> KitInstaller::otherEntryExecutable() const {
    // Without persistence the copy is not brought up to this program.
    if (m.noPersist) return std::nullopt;
    const fs::path exe = startExecutable();
    // Going up from bin/varnhold gives the prefix the entries start. If that is the running one
    // there is no other program to name.
    if (normalised(exe.parent_path().parent_path()) == normalised(m.runningPrefix) ||
        !files::exists(exe))
        return std::nullopt;
    return exe;
}

// Builds the text for both entries. `hidden` has an effect only together with `autostart`. Nothing
// is returned when the program or icon path cannot be written into an entry, so callers must check
// before using the text.
std::optional<std::string> KitInstaller::desktopEntry(bool autostart, bool hidden) const {
    const fs::path exe = startExecutable();
    const fs::path icon = exe.parent_path().parent_path() / "share/varnhold/brindo.png";
    const auto exec = desktopExecArgument(exe.string());
    const auto iconValue = desktopString(icon.string());
    if (!exec || !iconValue) return std::nullopt;
    std::string text =
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Varnhold Companion\n"
        "Comment=Grade your work in any app before it ships\n"
        // Menus pick their language themselves; one line per translation.
        "Comment[de]=Bewerten Sie Ihre Arbeit in jeder Anwendung, bevor sie ausgeliefert wird\n"
        "Exec=" +
        *exec +
        "\n"
        "Icon=" +
        *iconValue +
        "\n"
        "Terminal=false\n"
        "Categories=Development;\n"
        "Keywords=grade;review;quality;AI;verdict;\n"
        "Keywords[de]=bewerten;prüfen;Qualität;KI;Urteil;\n"
        "StartupNotify=false\n"
        // KWin lets only programs whose entry asks for them use these.
        "X-KDE-Wayland-Interfaces=org_kde_plasma_window_management,org_kde_kwin_fake_input\n"
        "X-KDE-DBUS-Restricted-Interfaces=org.kde.KWin.ScreenShot2\n";
    if (autostart) {
        // Both switches are written to agree, because switchedOff takes either one as off.
        text += hidden ? "Hidden=true\nX-GNOME-Autostart-enabled=false\n"
                       : "X-GNOME-Autostart-enabled=true\n";
        text += "X-GNOME-Autostart-Delay=2\nX-LXQt-Need-Tray=true\n";
    }
    return text;
}

// Replaces the whole entry, so changes made to it by hand are lost. It may create the autostart
// folder, which is why callers list the missing folders before calling.
bool KitInstaller::writeAutostart(bool hidden) {
    const auto text = desktopEntry(true, hidden);
    if (!text) return false;
    std::error_code ec;
    fs::create_directories(autostartEntry().parent_path(), ec);
    return files::writeAtomically(autostartEntry(), *text, 0644);
}

// Copies the binary, the shared data and the modules of the running program. On failure the
// earlier copy stays or is put back where possible, and the half-made one is removed.
bool KitInstaller::placeCopy() {
    std::error_code ec;
    const fs::path copy = installedCopy();
    fs::create_directories(copy.parent_path(), ec);
    // Made whole beside the copy, then put in its place: a start at login
    // never finds half of one.
    const fs::path fresh = copy.parent_path() / ("." + copy.filename().string() + ".new");
    removeEntry(fresh);
    // create_directories gives true only when it made something. If the leftover could not be
    // cleared above, this is false and the copy is given up rather than mixed with old files.
    bool ok = fs::create_directories(fresh / "bin", ec);
    fs::copy(m.runningPrefix / "bin/varnhold", fresh / "bin/varnhold",
             fs::copy_options::copy_symlinks, ec);
    ok = ok && !ec;
    fs::create_directories(fresh / "share", ec);
    fs::copy(m.runningPrefix / "share/varnhold", fresh / "share/varnhold",
             fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    // A recursive copy makes its target folder but not the folders above it, so these have to
    // exist first.
    fs::create_directories((fresh / config::kModuleSubdir).parent_path(), ec);
    fs::copy(m.runningPrefix / config::kModuleSubdir,
             fresh / config::kModuleSubdir, // the modules
             fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    ok = ok && !ec;
    if (!ok || !moveIntoPlace(fresh, copy)) {
        removeEntry(fresh);
        return false;
    }
    return true;
}

// Looks at the same three parts that placeCopy copies. A part added there must be added here too,
// or a change in it would not bring the login copy up to date.
bool KitInstaller::copyDiffers() const {
    const fs::path copy = installedCopy();
    for (const fs::path& part :
         {fs::path("bin/varnhold"), fs::path(config::kModuleSubdir), fs::path("share/varnhold")}) {
        const fs::path running = m.runningPrefix / part, copied = copy / part;
        std::error_code ec;
        const bool same =
            fs::is_directory(running, ec) ? sameTree(running, copied) : sameFile(running, copied);
        if (!same) return true;
    }
    return false;
}

// True only when a new copy was put in place. The desktop extension is refreshed even if the copy
// was already the same, but not when one of the early returns applies.
bool KitInstaller::refreshLoginCopyNow() {
    if (m.noPersist || runsFromSystemPrefix() ||
        normalised(m.runningPrefix) == normalised(installedCopy()))
        return false;
    // Only a copy made earlier is brought up to date; the install makes the first.
    if (!files::exists(installedCopy() / "bin/varnhold")) return false;
    bool refreshed = false;
    if (copyDiffers()) {
        const auto missing = missingFolders();
        refreshed = placeCopy();
        recordMadeFolders(missing);
    }
    // The desktop's part knows this program from now on.
    if (m.refreshDesktopExtension) m.refreshDesktopExtension();
    return refreshed;
}

std::optional<std::string> KitInstaller::persistToApplications() {
    std::error_code ec;
    const fs::path copy = installedCopy();
    const bool system = runsFromSystemPrefix();
    const auto missing = missingFolders();
    // A package's own files are left where the package manager keeps them,
    // so that its upgrades and its removal take effect.
    if (!system && normalised(m.runningPrefix) != normalised(copy)) placeCopy();
    // Checked after the copy is made, because the path to write depends on whether the copy
    // exists. It also covers the menu entry below, which holds the same paths and is used without
    // another check.
    if (!desktopEntry(true, false))
        return i18n::fill(
            i18n::translate("Installer",
                            "Start at login was not set up: the path %1 cannot be written into "
                            "a desktop entry."),
            {startExecutable().string()});
    // Switched off by the user (Hidden=true is how desktops do it): stays off.
    const auto old = readRegular(autostartEntry(), 1u << 20);
    // The old entry is read before this overwrites it. With no entry, or one that is not switched
    // off, start at login is turned on.
    writeAutostart(old && switchedOff(*old));
    // A package that brings a menu entry of the same name keeps it. One in the user's own folder
    // would take precedence and hide it.
    const bool packageHasMenuEntry =
        system && files::exists(normalised(m.runningPrefix) / "share/applications" /
                                (m.bundleId + ".desktop"));
    if (!packageHasMenuEntry) {
        fs::create_directories(menuEntry().parent_path(), ec);
        files::writeAtomically(menuEntry(), *desktopEntry(false, false), 0644);
    }
    recordMadeFolders(missing);
    return std::nullopt;
}

// Lists the places where folders may be made, whether they exist or not. The home itself is left
// out, and a location outside the home adds nothing.
std::vector<fs::path> KitInstaller::ownFolders() const {
    // Where our files go, and each folder above it up to the home.
    std::vector<fs::path> out;
    const fs::path home = normalised(m.home);
    for (const fs::path& leaf :
         {installedCopy().parent_path(), autostartEntry().parent_path(), menuEntry().parent_path(),
          commandLink().parent_path(), platform::shellExtensionDir(m.home).parent_path()}) {
        // Walks up from the leaf and stops below the home. With the home /home/ann,
        // .local/share/applications adds itself, .local/share and .local; those already listed
        // through another leaf are not repeated.
        for (fs::path dir = normalised(leaf); dir != home && isUnder(dir, home);
             dir = dir.parent_path())
            if (std::find(out.begin(), out.end(), dir) == out.end()) out.push_back(dir);
    }
    // Deepest first, so that a parent is looked at after its children.
    std::stable_sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) {
        // Depth is the number of path components, the root included: /home/ann/.local/share has 5
        // and comes before /home/ann/.local with 4.
        return std::distance(a.begin(), a.end()) > std::distance(b.begin(), b.end());
    });
    return out;
}

// Must be called before anything is created. Its result goes to recordMadeFolders afterwards,
// which keeps those that have appeared since.
std::vector<fs::path> KitInstaller::missingFolders() const {
    std::vector<fs::path> out;
    for (const auto& dir : ownFolders()) {
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(dir, ec))) out.push_back(dir);
    }
    return out;
}

// A missing or malformed record gives an empty list, and then no folder is removed at uninstall.
// Entries that are not strings are skipped.
std::vector<fs::path> KitInstaller::readMadeFolders() const {
    std::vector<fs::path> out;
    const auto record = readJson(createdFoldersRecord());
    if (!record || !record->is_array()) return out;
    for (const auto& entry : *record)
        if (entry.is_string()) out.emplace_back(entry.get<std::string>());
    return out;
}

// Adds to the record rather than replacing it, so folders from earlier runs stay known. runInstall
// and persistToApplications both report here within one install, and the search in `made` prevents
// doubles.
void KitInstaller::recordMadeFolders(const std::vector<fs::path>& missing) {
    auto made = readMadeFolders();
    bool changed = false;
    for (const auto& dir : missing) {
        std::error_code ec;
        // A folder that was missing but has still not been made is not recorded, and neither is a
        // link in its place.
        if (fs::is_directory(fs::symlink_status(dir, ec)) &&
            std::find(made.begin(), made.end(), dir) == made.end()) {
            made.push_back(dir);
            changed = true;
        }
    }
    // Kept with the kit: no record, no kit folder made for it.
    if (!changed || !files::exists(brindoHome())) return;
    nlohmann::json list = nlohmann::json::array();
    for (const auto& dir : made)
        list.push_back(dir.string());
    std::error_code ec;
    fs::create_directories(createdFoldersRecord().parent_path(), ec);
    files::writeAtomically(createdFoldersRecord(), list.dump() + "\n", 0600);
}

// Goes through ownFolders and uses the record only as a filter, so a recorded path outside those
// places is ignored. The deepest-first order matters: once applications is gone, .local/share may
// be empty and can go in the same pass.
void KitInstaller::removeMadeFolders(const std::vector<fs::path>& recorded) {
    // Only folders we made, at the places we make them, and only when empty:
    // what the user or another program put there since keeps them.
    for (const auto& dir : ownFolders()) {
        if (std::find(recorded.begin(), recorded.end(), dir) == recorded.end()) continue;
        std::error_code ec;
        if (fs::is_directory(fs::symlink_status(dir, ec)) && fs::is_empty(dir, ec) && !ec)
            fs::remove(dir, ec);
    }
}

// No entry, or one that cannot be read, counts as off.
bool KitInstaller::startsAtLogin() {
    const auto text = readRegular(autostartEntry(), 1u << 20);
    return text && !switchedOff(*text);
}

// Off is written into the entry rather than deleting it. persistToApplications finds that mark and
// keeps it; with no entry it would turn start at login on again.
bool KitInstaller::setStartAtLogin(bool on) {
    const auto missing = missingFolders();
    const bool ok = writeAutostart(!on);
    recordMadeFolders(missing);
    return ok;
}

// Returns the config entries that still need the kit. An empty list lets removeKit delete the kit
// whole.
std::vector<LeftEntry> KitInstaller::takeOutWiring() {
    const fs::path report = brindoHome() / "status/uninstall.json";
    // Removed first, so that a report found afterwards can only come from this run.
    removeEntry(report);
    m.sh(kitUninstallCommand());
    std::vector<LeftEntry> left;
    if (const auto status = readJson(report)) {
        // value() throws on anything but an object, hence the check before it.
        const auto tools = status->is_object() ? status->value("tools", nlohmann::json::array())
                                               : nlohmann::json::array();
        for (const auto& t : tools.is_array() ? tools : nlohmann::json::array()) {
            const std::string result = textAt(t, "result");
            const bool needsKit = t.is_object() && t.contains("needs_kit") &&
                                  t["needs_kit"].is_boolean() && t["needs_kit"].get<bool>();
            // An entry that stays in a config matters here only when it needs the kit to run. One
            // left or kept without needing it does not hold the kit back.
            if ((result == "left" || result == "kept") && needsKit)
                left.push_back({displayPath(textAt(t, "file"), m.home), textAt(t, "reason")});
        }
        return left;
    }
    // The kit did not run (no python3, a broken kit): every file it recorded
    // writing may still hold our entry.
    std::error_code ec;
    for (fs::directory_iterator it(brindoHome() / "backups", ec), end; !ec && it != end;
         it.increment(ec)) {
        if (const auto record = readJson(it->path()); record && !textAt(*record, "file").empty())
            left.push_back({displayPath(textAt(*record, "file"), m.home),
                            "may still hold it: the validator kit could not run to take it out"});
    }
    return left;
}

// Must come after takeOutWiring, which runs the kit's script and reads its report and backups from
// this folder.
void KitInstaller::removeKit(bool keepWhatEntriesNeed) {
    if (!keepWhatEntriesNeed) {
        removeEntry(brindoHome());
        return;
    }
    // What a remaining hook or server runs, and what finishes the job later.
    std::error_code ec;
    for (fs::directory_iterator it(brindoHome(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // backups stays too: takeOutWiring falls back on those records to name the files when the
        // kit cannot run.
        if (name != "validate.py" && name != "brindo_install.py" && name != "standing" &&
            name != "backups")
            removeEntry(it->path());
    }
}

void KitInstaller::runUninstall() {
    const int choice = m.alerts.ask(
        i18n::translate("Installer", "Uninstall Varnhold?"),
        i18n::translate("Installer",
                        "Removes Quorvel validation from your coding tools, deletes ~/.brindo, and "
                        "removes this "
                        "app. Your own MCP servers, hooks, and notes are left intact."),
        AlertStyle::warning,
        {i18n::translate("Installer", "Uninstall"), i18n::translate("Installer", "Cancel")});
    // The answer is the place of the button in the list above, so 0 is Uninstall. Anything else
    // ends here with nothing changed.
    if (choice != 0) return;
    // Comes before the first removal, so that the folders deleted below are not written to again.
    if (m.stopWriting) m.stopWriting();
    // Read now because the record is kept with the kit, which is removed before the folders are.
    const auto made = readMadeFolders();
    const auto left = takeOutWiring();
    std::error_code ec;
    const fs::path link = commandLink();
    // A link that points elsewhere, or a real file of that name, belongs to someone else and
    // stays.
    if (fs::is_symlink(fs::symlink_status(link, ec)) &&
        fs::read_symlink(link, ec) == brindoHome() / "bin/brindo")
        fs::remove(link, ec);
    removeKit(!left.empty());
    fs::remove(autostartEntry(), ec);
    fs::remove(menuEntry(), ec);
    // This may be the program running now. Linux keeps an open executable usable until the process
    // ends, so the dialog below can still be shown.
    removeEntry(installedCopy());
    removeEntry(xdgDir("XDG_CACHE_HOME", ".cache") / "varnhold");      // the downloaded catalog
    removeEntry(xdgDir("XDG_DATA_HOME", ".local/share") / "varnhold"); // the verdict history
    if (m.desktopExtension) m.desktopExtension(false);
    // Comes after the other removals, since a folder goes only when it is empty.
    removeMadeFolders(made);
    m.alerts.show(i18n::translate("Installer", "Varnhold removed"), uninstallReport(left),
                  AlertStyle::informational);
    m.terminate();
}

} // namespace varnhold::installer
