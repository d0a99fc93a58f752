/*
 * Writes, refreshes and removes the GNOME Shell extension in the user's extension folder. The
 * shell's major version decides both which entry script is copied and which versions the metadata
 * lists, so the two always agree on the import style. Install and refresh share one writer, which
 * reads every source before it touches the folder; install then enables the extension, while
 * refresh leaves that setting alone. Everything taken from the system arrives through the setup
 * struct, and the live functions at the end fill it from this process.
 */
#include "installer/gnome_extension.h"

#include <algorithm>
#include <regex>

#include <nlohmann/json.hpp>
#include <unistd.h>

#include "platform/shell_extension.h"
#include "util/files.h"
#include "util/process.h"

namespace varnhold::installer {
namespace fs = std::filesystem;

namespace {

constexpr int kFirstModuleShell = 45; // ES modules from here on

fs::path sourceOf(const fs::path& resourceDir) {
    return resourceDir / "gnome-extension";
}

// Only the digits after the name count: "GNOME Shell 46.2" gives 46 and "GNOME Shell 3.38" gives
// 3. Text without that pattern gives nullopt.
std::optional<int> parseShellVersion(const std::string& text) {
    static const std::regex version(R"(GNOME Shell (\d+))");
    std::smatch m;
    if (!std::regex_search(text, m, version)) return std::nullopt;
    return std::stoi(m[1].str());
}

std::optional<int> runningShellMajor() {
    process::Options options;
    options.captureOutput = true;
    options.quietErrors = true;
    // It only prints its version; one that hangs must not hold up the install.
    options.timeLimit = std::chrono::seconds(10);
    const auto r = process::run({"gnome-shell", "--version"}, options);
    // Only a failed start is singled out; a run that ended any other way goes to the parser, which
    // gives nullopt if no version was printed.
    if (r.ending == process::Ending::notStarted) return std::nullopt;
    return parseShellVersion(r.output);
}

// An empty path means the link could not be read; the writers then leave companion-path as it is.
fs::path ownExecutable() {
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : exe;
}

} // namespace

// Major 44 picks entry-legacy.js and 45 picks entry-esm.js; either one is installed under the name
// extension.js.
std::optional<std::vector<ExtensionFile>> extensionCode(const fs::path& sourceDir, int major) {
    auto entry = files::readFile(sourceDir /
                                 (major >= kFirstModuleShell ? "entry-esm.js" : "entry-legacy.js"));
    auto companion = files::readFile(sourceDir / "companion.js");
    if (!entry || !companion) return std::nullopt;
    // The module first, so that an entry never stands without the module it imports.
    return std::vector<ExtensionFile>{{"companion.js", std::move(*companion)},
                                      {"extension.js", std::move(*entry)}};
}

// With "44", "45" and "46" listed, major 47 yields "45", "46", "47", and major 44 yields just
// "44". An older shell that is not listed is not added.
std::optional<std::string> extensionMetadata(const fs::path& sourceDir, int major) {
    auto text = files::readFile(sourceDir / "metadata.json");
    if (!text) return std::nullopt;
    try {
        auto meta = nlohmann::ordered_json::parse(*text);
        auto versions = nlohmann::ordered_json::array();
        const bool modules = major >= kFirstModuleShell;
        for (const auto& v : meta.at("shell-version")) {
            if (!v.is_string()) continue;
            // The prefix lets the version parser be reused for bare entries such as "45".
            auto m = parseShellVersion("GNOME Shell " + v.get<std::string>());
            if (m && (*m >= kFirstModuleShell) == modules) versions.push_back(v);
        }
        // A newer shell than we list refuses the extension; its module API has held since 45.
        const std::string running = std::to_string(major);
        if (modules && std::find(versions.begin(), versions.end(), running) == versions.end())
            versions.push_back(running);
        meta["shell-version"] = versions;
        return meta.dump(2) + "\n";
    } catch (const nlohmann::json::exception&) {
        // Reached for malformed JSON and also for a missing "shell-version" key, since at()
        // throws.
        return std::nullopt;
    }
}

namespace {

// The extension's files from this program's, into its folder.
GnomeInstall writeExtension(const GnomeExtensionSetup& setup) {
    const auto major = setup.shellMajor ? setup.shellMajor() : std::nullopt;
    if (!major) return GnomeInstall::unknownShell;
    const fs::path source = sourceOf(setup.resourceDir);
    auto code = extensionCode(source, *major);
    auto metadata = extensionMetadata(source, *major);
    auto icon = files::readFile(setup.resourceDir / "brindo.png");
    // Nothing has been written yet, so a missing source leaves an installed extension as it was.
    if (!code || !metadata || !icon) return GnomeInstall::noSource;

    const fs::path dir = platform::shellExtensionDir(setup.home);
    std::error_code ec;
    fs::create_directories(dir, ec);
    // Once `ok` is false the && chain skips every later write, so the order of the files holds
    // even on failure. Files already written stay in place.
    bool ok = !ec;
    for (const auto& file : *code)
        ok = ok && files::writeAtomically(dir / file.name, file.text, 0644);
    ok = ok && files::writeAtomically(dir / "metadata.json", *metadata, 0644);
    ok = ok && files::writeAtomically(dir / "brindo.png", *icon, 0644);
    if (!setup.companionExe.empty())
        ok = ok && files::writeAtomically(dir / "companion-path",
                                          setup.companionExe.string() + "\n", 0644);
    return ok ? GnomeInstall::installed : GnomeInstall::failed;
}

} // namespace

GnomeInstall installGnomeExtension(const GnomeExtensionSetup& setup) {
    if (!platform::namesGnome(setup.env)) return GnomeInstall::notGnome;
    if (const auto written = writeExtension(setup); written != GnomeInstall::installed)
        return written;
    // Enabling comes last, so the shell is never told to load a folder that was not fully written.
    // Without a switch function the install still counts as done.
    if (setup.setEnabled && !setup.setEnabled(true)) return GnomeInstall::failed;
    return GnomeInstall::installed;
}

void uninstallGnomeExtension(const GnomeExtensionSetup& setup) {
    // The result is ignored so that the folder is removed even when the switch fails.
    if (setup.setEnabled) (void)setup.setEnabled(false);
    std::error_code ec;
    fs::remove_all(platform::shellExtensionDir(setup.home), ec);
}

bool refreshGnomeExtension(const GnomeExtensionSetup& setup) {
    // The entry script marks an installed extension; without it, refresh creates nothing.
    if (!files::exists(platform::shellExtensionDir(setup.home) / "extension.js")) return false;
    // Any other outcome, a missing source or failed write included, falls through to rewriting
    // companion-path alone.
    if (writeExtension(setup) == GnomeInstall::installed) return true;
    // The scripts could not be made (no shell version known): the companion
    // it answers is still this one.
    return !setup.companionExe.empty() &&
           files::writeAtomically(platform::shellExtensionDir(setup.home) / "companion-path",
                                  setup.companionExe.string() + "\n", 0644);
}

GnomeExtensionSetup liveGnomeSetup(const fs::path& home, const fs::path& resourceDir,
                                   std::function<bool(bool enabled)> setEnabled) {
    // The values are matched to the struct's fields by position, so this order must follow its
    // declaration.
    return {home,
            resourceDir,
            ownExecutable(),
            platform::liveEnvironment(),
            runningShellMajor,
            std::move(setEnabled)};
}

void liveGnomeExtension(const fs::path& home, const fs::path& resourceDir, bool install,
                        std::function<bool(bool enabled)> setEnabled) {
    const auto setup = liveGnomeSetup(home, resourceDir, std::move(setEnabled));
    if (install)
        (void)installGnomeExtension(setup);
    else
        uninstallGnomeExtension(setup);
}

void liveGnomeExtensionRefresh(const fs::path& home, const fs::path& resourceDir) {
    (void)refreshGnomeExtension(liveGnomeSetup(home, resourceDir, nullptr));
}

} // namespace varnhold::installer
