// The README's tables of options, variables and files against what the
// program says in --help and what a first run leaves in a fresh home.
#include <gtest/gtest.h>

#include <fnmatch.h>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "build_config.h"
#include "installer/kit_installer.h"
#include "launcher/catalog_download.h"
#include "launcher/paths.h"
#include "platform/linux/desktop_entries.h"
#include "support/run_process.h"
#include "support/temp_dir.h"

namespace {
namespace fs = std::filesystem;
namespace vt = varnhold::testing;
using Names = std::set<std::string>;

// A path that can't be opened gives an empty string and no error, so callers have to notice
// missing text themselves.
std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The text of a "## " section, up to the next one.
std::string section(const std::string& heading) {
    const std::string readme = readFile(fs::path(VARNHOLD_SOURCE_DIR) / "README.md");
    // The leading newline keeps deeper headings such as "### " from matching, and the trailing one
    // asks for the whole heading, not just its beginning.
    const auto start = readme.find("\n## " + heading + "\n");
    if (start == std::string::npos) return "";
    // The search starts one past the newline that opens this section, otherwise it would find the
    // same heading again when looking for the next one.
    const auto end = readme.find("\n## ", start + 1);
    return readme.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The first cell of each body row of the section's first table.
std::vector<std::string> firstCells(const std::string& text) {
    std::vector<std::string> cells;
    std::istringstream in(text);
    bool inTable = false, header = true;
    for (std::string line; std::getline(in, line);) {
        // Prose before the table is skipped, but the first line without a bar after it ends the
        // reading, so a second table in the section is not mixed in.
        if (!line.starts_with("|")) {
            if (inTable) break;
            continue;
        }
        inTable = true;
        // The first row met is taken as the header, whatever it says. The separator is known by
        // "|---", with no space after the bar.
        if (header || line.starts_with("|---")) {
            header = false;
            continue;
        }
        // For "| `--help` | text |" the search finds the " |" at index 10, and the nine characters
        // from index 1 are " `--help`". The leading space stays, which does no harm since
        // backticked() looks inside the backticks.
        const auto bar = line.find(" |", 1);
        cells.push_back(line.substr(1, bar == std::string::npos ? std::string::npos : bar - 1));
    }
    return cells;
}

std::vector<std::string> backticked(const std::string& cell) {
    std::vector<std::string> out;
    static const std::regex code("`([^`]+)`");
    for (std::sregex_iterator it(cell.begin(), cell.end(), code), end; it != end; ++it)
        out.push_back((*it)[1]);
    return out;
}

// The pattern needs a first capture group, as that is what gets collected. A set drops order and
// repeats, so the tests compare which names occur, not how often or where.
Names matches(const std::string& text, const std::regex& pattern) {
    Names out;
    for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it)
        out.insert((*it)[1]);
    return out;
}

// The first column of the lines of one block of --help ("Modes:", …): the
// text after two spaces up to the next run of two.
std::string helpColumn(const std::string& heading) {
    const auto help = vt::runProcess({VARNHOLD_BINARY, "--help"}).out;
    // The offset steps over both newlines around the heading: for "Modes:" it is 6 + 2, which
    // lands on the first line of the block. The heading must stand in the help on a line of its
    // own, as the result of find is used unchecked.
    std::istringstream in(help.substr(help.find("\n" + heading + "\n") + heading.size() + 2));
    std::string column;
    for (std::string line; std::getline(in, line) && !line.empty();) {
        if (!line.starts_with("  ") || line.starts_with("   ")) continue; // a continuation
        // From "  --help   Show" the second gap is found at index 8, so six characters from index
        // 2 give "--help". With no second gap the count is huge and substr takes the rest of the
        // line.
        column += line.substr(2, line.find("  ", 2) - 2) + "\n";
    }
    return column;
}

// A dash counts only at the start or after white space or a comma, so "one-shot" gives nothing
// while "-h, --help" gives both names.
const std::regex kOption(R"((?:^|[\s,])(--?[a-z][a-z-]*))");
// A capitalised word needs an underscore to count as a variable. Those without one have to be
// listed here, or both sides pass over them unnoticed.
const std::regex
    kVariable(R"(\b([A-Z][A-Z0-9]*_[A-Z0-9_]*|HOME|DISPLAY|LANG|LANGUAGE|SWAYSOCK)\b)");

TEST(ReadmeCli, OptionsTableAndHelpNameTheSameOptions) {
    std::string table;
    // The newline after each snippet keeps neighbours from running together and gives kOption the
    // white space it wants before a dash.
    for (const auto& cell : firstCells(section("Command-line modes")))
        for (const auto& code : backticked(cell))
            table += code + "\n";
    const Names fromReadme = matches(table, kOption);
    const Names fromHelp = matches(helpColumn("Modes:") + helpColumn("Options:"), kOption);
    // Two empty sets are equal, so without this check a help text that yields no options could
    // pass against an empty table.
    EXPECT_FALSE(fromHelp.empty());
    EXPECT_EQ(fromReadme, fromHelp);
}

TEST(ReadmeCli, VariablesTableAndHelpNameTheSameVariables) {
    std::string table;
    for (const auto& cell : firstCells(section("Configuration")))
        for (const auto& code : backticked(cell))
            table += code + "\n";
    const Names fromReadme = matches(table, kVariable);
    const Names fromHelp = matches(helpColumn("Environment:"), kVariable);
    // One name from the listed words and one with underscores show that both halves of the pattern
    // found something.
    EXPECT_TRUE(fromHelp.contains("HOME"));
    EXPECT_TRUE(fromHelp.contains("XDG_RUNTIME_DIR"));
    EXPECT_EQ(fromReadme, fromHelp);
}

// A README path as a pattern for fnmatch under `home`: "~" and the XDG
// defaults as a fresh home has them, placeholders and "…" as wildcards, a
// folder as everything under it. Paths outside the home give nothing.
std::optional<std::string> homePattern(std::string path, const fs::path& home) {
    static const std::pair<const char*, const char*> kBases[] = {
        {"~", ""},
        {"$XDG_CONFIG_HOME", "/.config"},
        {"$XDG_DATA_HOME", "/.local/share"},
        {"$XDG_CACHE_HOME", "/.cache"},
        {"$CODEX_HOME", "/.codex"}};
    bool underHome = false;
    // The slash is part of the comparison, so "~" matches "~/x" but not "~name". With home
    // "/t/home", "$XDG_CACHE_HOME/varnhold/" becomes "/t/home/.cache/varnhold/" here and gets its
    // "*" below.
    for (auto [name, rel] : kBases)
        if (path.starts_with(std::string(name) + "/")) {
            path = home.string() + rel + path.substr(std::string(name).size());
            underHome = true;
            break;
        }
    if (!underHome) return std::nullopt;
    path = std::regex_replace(path, std::regex("<[^>]*>|\u2026"), "*");
    if (path.ends_with("/")) path += "*";
    return path;
}

// What a first run writes, piece by piece as the tray does it: the install
// (kit, tools, copy, autostart and menu entries), the catalog download and
// the cache of desktop entries.
void firstRun(const fs::path& root, const fs::path& home) {
    // The build tree lies beside the home, not in it, so the walk over the home later lists what
    // the run wrote and none of its sources.
    const fs::path prefix = root / "build-tree";
    fs::create_directories(prefix / "bin");
    fs::create_directories(prefix / "share");
    // Copying into an existing folder keeps the source folder's own name, and the installer is
    // told to look in share/varnhold, so share has to be made first.
    vt::runProcess({"cp", "-r", VARNHOLD_RESOURCES, (prefix / "share").string()});
    std::ofstream(prefix / "bin/varnhold") << "#!/bin/sh\n";
    fs::create_directories(prefix / varnhold::config::kModuleSubdir);
    std::ofstream(prefix / varnhold::config::kModuleSubdir / "libvarnhold_gui.so") << "module";
    for (const char* tool : {".claude", ".codex", ".openclaw"})
        fs::create_directories(home / tool);

    // Titles are kept so that an alert during a plain first run fails the test. A question is
    // answered with -1 at once and leaves no trace.
    struct NoAlerts final : varnhold::installer::Alerts {
        std::vector<std::string> titles;
        void show(const std::string& title, const std::string&,
                  varnhold::installer::AlertStyle) override {
            titles.push_back(title);
        }
        int ask(const std::string&, const std::string&, varnhold::installer::AlertStyle,
                const std::vector<std::string>&) override {
            return -1;
        }
    } alerts;
    // The installer's lookups see PATH and nothing else, so the variables of whoever runs the
    // tests don't reach it this way.
    const std::map<std::string, std::string> env = {{"PATH", "/usr/bin:/bin"}};
    varnhold::installer::KitInstaller installer(
        {home, prefix / "share/varnhold", prefix, varnhold::config::kBundleID,
         varnhold::config::kConnectURL, false, true, [] { return true; },
         [&](const std::string& cmd) {
             return vt::runProcess({"/bin/sh", "-c", cmd}, {{"HOME", home.string()},
                                                            {"PATH", "/usr/bin:/bin"},
                                                            {"BRINDO_HOME", std::nullopt},
                                                            {"CODEX_HOME", std::nullopt}})
                 .exitCode;
         },
         [](const std::string&) {}, [] {}, alerts,
         [&](const std::string& name) -> std::optional<std::string> {
             auto it = env.find(name);
             if (it == env.end()) return std::nullopt;
             return it->second;
         }});
    installer.runInstall(true);
    // The message is evaluated only when the expectation fails, that is, when there is a front
    // title to read.
    EXPECT_TRUE(alerts.titles.empty()) << alerts.titles.front();

    // Any request gets the catalog from the resources with status 200, so the download runs
    // without a network.
    struct CatalogServer final : varnhold::platform::HttpClient {
        std::optional<varnhold::platform::HttpResponse>
        send(const varnhold::platform::HttpRequest&) override {
            return varnhold::platform::HttpResponse{
                200, readFile(fs::path(VARNHOLD_RESOURCES) / "app-catalog.json")};
        }
        std::optional<varnhold::platform::UrlParts> parseUrl(const std::string&) override {
            return std::nullopt; // the download reads its address itself
        }
    } server;
    varnhold::launcher::refreshRemoteCatalog(
        server, varnhold::config::kCatalogURL,
        varnhold::launcher::catalogCacheDirFrom({{"HOME", home.string()}}), nullptr);

    // homePattern maps these two to their defaults under the home, so overrides must be gone
    // before the desktop entry cache is made. They stay unset for the rest of the test process.
    for (const char* name : {"XDG_CACHE_HOME", "XDG_DATA_HOME"})
        ::unsetenv(name);
    auto entries = varnhold::xdg::DesktopEntryCache::forUser(home);
    entries.entries();
}

// The check goes one way: each file made must match a pattern, but a table row that matches no
// file does not fail.
TEST(ReadmeCli, EveryFileAFirstRunCreatesIsInTheFilesTable) {
    vt::TempDir root;
    const fs::path home = root.path() / "home";
    fs::create_directories(home);
    firstRun(root.path(), home);

    std::vector<std::string> patterns;
    for (const auto& cell : firstCells(section("Where it keeps its files")))
        for (const auto& code : backticked(cell))
            if (auto p = homePattern(code, home)) patterns.push_back(*p);
    ASSERT_FALSE(patterns.empty());

    std::vector<std::string> created;
    // The walk does not follow links to folders, so such a link is listed as an entry of its own.
    // Plain folders are left out, and an empty one needs no row in the table.
    for (auto it = fs::recursive_directory_iterator(home); it != fs::recursive_directory_iterator();
         ++it)
        if (!it->is_directory() || it->is_symlink()) created.push_back(it->path().string());
    // The run did write the pieces the table is about.
    for (const char* rel :
         {".brindo/validate.py", ".brindo/app-catalog.json", ".cache/varnhold/app-catalog.json",
          ".claude/settings.json", ".codex/config.toml", ".local/opt/varnhold/bin/varnhold"})
        EXPECT_TRUE(fs::exists(home / rel)) << rel;
    EXPECT_TRUE(std::any_of(created.begin(), created.end(), [](const std::string& p) {
        return p.find("/.cache/varnhold/desktop-entries-") != std::string::npos;
    }));

    for (const auto& path : created) {
        // Without flags, fnmatch lets "*" match slashes and leading dots too, so one folder
        // pattern covers files at any depth below it.
        const bool listed = std::any_of(patterns.begin(), patterns.end(), [&](const auto& p) {
            return ::fnmatch(p.c_str(), path.c_str(), 0) == 0;
        });
        EXPECT_TRUE(listed) << fs::relative(path, home).string()
                            << " is made by the first run but not in the README's files table";
    }
}

} // namespace
