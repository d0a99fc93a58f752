#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "catalog/app_catalog.h"
#include "platform/linux/desktop_entries.h"
#include "platform/linux/identity.h"
#include "platform/linux/process_names.h"
#include "support/run_process.h"
#include "support/temp_dir.h"
#include "util/files.h"
#include "util/unicode.h"

namespace {
using namespace varnhold::xdg;
using varnhold::testing::TempDir;

// Files count as settled at once: from a minute ahead, as a file's stamp can
// run a clock tick ahead of the seconds time() reads, a second at a turn.
constexpr std::int64_t kSettledAtOnce = -60;

const std::vector<DesktopEntry>& entries() {
    static const std::vector<DesktopEntry> e = {
        {"code", "Visual Studio Code", "Code", "code", "vscode"},
        {"com.visualstudio.code", "Visual Studio Code (Flatpak)", "", "code",
         "com.visualstudio.code"},
        {"org.xfce.mousepad", "Mousepad", "", "mousepad", "org.xfce.mousepad"},
        {"md.obsidian.Obsidian", "Obsidian", "md.obsidian.Obsidian", "obsidian.sh", "obsidian"},
        {"firefox-esr", "Firefox ESR", "Firefox-esr", "firefox-esr", "firefox-esr"},
        {"gimp", "GNU Image Manipulation Program", "", "gimp-2.10", "gimp"},
        // Both claim Emacs's windows; the client comes first in the directory.
        {"emacsclient", "Emacs (Client)", "Emacs", "sh", "emacs"},
        {"emacs", "Emacs", "Emacs", "emacs", "emacs"},
    };
    return e;
}

struct IdentityCase {
    const char* name;
    WindowFacts facts;
    std::string identity, appName;
};

class Identity : public ::testing::TestWithParam<IdentityCase> {};

TEST_P(Identity, Resolves) {
    auto id = resolveIdentity(GetParam().facts, entries(), 4242, "app.varnhold.Companion");
    EXPECT_EQ(id.identity, GetParam().identity);
    EXPECT_EQ(id.name, GetParam().appName);
}

WindowFacts facts(std::string instance, std::string cls, std::string exe = "", int pid = 100) {
    WindowFacts f;
    f.pid = pid;
    f.wmInstance = std::move(instance);
    f.wmClass = std::move(cls);
    f.executable = std::move(exe);
    return f;
}

WindowFacts with(WindowFacts f, std::string WindowFacts::*field, std::string value) {
    f.*field = std::move(value);
    return f;
}

INSTANTIATE_TEST_SUITE_P(
    Windows, Identity,
    ::testing::Values(IdentityCase{"native_vscode_by_startup_class", facts("code", "Code", "code"),
                                   "code", "Visual Studio Code"},
                      IdentityCase{"flatpak_vscode_by_app_id",
                                   with(facts("code", "Code", "code"), &WindowFacts::flatpakId,
                                        "com.visualstudio.code"),
                                   "com.visualstudio.code", "Visual Studio Code (Flatpak)"},
                      IdentityCase{"gtk_application_id",
                                   with(facts("mousepad", "Mousepad"),
                                        &WindowFacts::gtkApplicationId, "org.xfce.mousepad"),
                                   "org.xfce.mousepad", "Mousepad"},
                      IdentityCase{"mousepad_by_exec_without_gtk_id",
                                   facts("mousepad", "Mousepad", "mousepad"), "org.xfce.mousepad",
                                   "Mousepad"},
                      IdentityCase{"flatpak_obsidian_startup_class",
                                   facts("obsidian", "md.obsidian.Obsidian", "obsidian"),
                                   "md.obsidian.Obsidian", "Obsidian"},
                      IdentityCase{"kde_desktop_file",
                                   with(facts("x", "X"), &WindowFacts::kdeDesktopFile,
                                        "/usr/share/applications/gimp.desktop"),
                                   "gimp", "GNU Image Manipulation Program"},
                      IdentityCase{"file_name_case_insensitive", facts("Navigator", "firefox-ESR"),
                                   "firefox-esr", "Firefox ESR"},
                      IdentityCase{"snap_name",
                                   with(facts("slack", "Slack"), &WindowFacts::snapName, "slack"),
                                   "slack", "Slack"},
                      IdentityCase{"unknown_falls_back_to_class", facts("foo", "FooApp", "foo"),
                                   "FooApp", "FooApp"},
                      IdentityCase{"entry_named_by_the_class_before_the_first_claim",
                                   facts("emacs", "Emacs", "emacs-gtk"), "emacs", "Emacs"},
                      IdentityCase{"own_window", facts("varnhold", "varnhold", "varnhold", 4242),
                                   "app.varnhold.Companion", "Varnhold Companion"},
                      IdentityCase{"nothing_known", WindowFacts{}, "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The desktop entries of Debian 12's packages, as they ship them.
const std::vector<DesktopEntry>& debianEntries() {
    static const std::vector<DesktopEntry> e = {
        {"libreoffice-startcenter", "LibreOffice", "libreoffice-startcenter", "libreoffice",
         "libreoffice-startcenter"},
        {"libreoffice-writer", "LibreOffice Writer", "libreoffice-writer", "libreoffice",
         "libreoffice-writer"},
        {"libreoffice-calc", "LibreOffice Calc", "libreoffice-calc", "libreoffice",
         "libreoffice-calc"},
        {"libreoffice-impress", "LibreOffice Impress", "libreoffice-impress", "libreoffice",
         "libreoffice-impress"},
        {"libreoffice-draw", "LibreOffice Draw", "libreoffice-draw", "libreoffice",
         "libreoffice-draw"},
        {"org.xfce.mousepad", "Mousepad", "", "mousepad", "org.xfce.mousepad"},
        {"org.gnome.gedit", "Text Editor", "", "gedit", "org.gnome.gedit"},
        {"org.gnome.TextEditor", "Text Editor", "", "gnome-text-editor", "org.gnome.TextEditor"},
        {"org.kde.kwrite", "KWrite", "kwrite", "kwrite", "kwrite"},
        {"featherpad", "FeatherPad", "", "featherpad", "featherpad"},
        {"firefox-esr", "Firefox ESR", "firefox-esr", "firefox-esr", "firefox-esr"},
        {"chromium", "Chromium", "chromium", "chromium", "chromium"},
        {"org.inkscape.Inkscape", "Inkscape", "", "inkscape", "org.inkscape.Inkscape"},
        {"gimp", "GNU Image Manipulation Program", "", "gimp-2.10", "gimp"},
        {"debian-xterm", "XTerm", "XTerm", "xterm", "mini.xterm"},
        {"debian-uxterm", "UXTerm", "UXTerm", "uxterm", "mini.xterm"},
        {"xfce4-terminal", "Xfce Terminal", "", "xfce4-terminal", "org.xfce.terminal"},
        {"emacsclient", "Emacs (Client)", "Emacs", "sh", "emacs"},
        {"emacs", "Emacs", "Emacs", "emacs", "emacs"},
        {"emacs-mail", "Emacs (Mail)", "", "emacs", "emacs"},
        {"org.kde.konsole", "Konsole", "konsole", "konsole", "utilities-terminal"},
        {"okularApplication_pdf", "Okular", "", "okular", "okular"},
        {"org.kde.okular", "Okular", "okular", "okular", "okular"},
        {"org.gnome.Evince-previewer", "Print Preview", "", "evince-previewer",
         "document-print-preview"},
        {"org.gnome.Evince", "Document Viewer", "", "evince", "org.gnome.Evince"},
        {"org.pwmt.zathura", "Zathura", "", "zathura", "org.pwmt.zathura"},
        {"com.github.xournalpp.xournalpp", "Xournal++", "xournalpp", "xournalpp",
         "com.github.xournalpp.xournalpp"},
        {"foot-server", "Foot Server", "", "foot", "foot"},
        {"foot", "Foot", "", "foot", "foot"},
        {"footclient", "Foot Client", "", "footclient", "foot"},
    };
    return e;
}

const varnhold::catalog::AppCatalog& shippedCatalog() {
    static const varnhold::catalog::AppCatalog c = [] {
        auto bytes = varnhold::files::readFile(std::string(VARNHOLD_SOURCE_DIR) +
                                               "/resources/app-catalog.json");
        return std::get<varnhold::catalog::AppCatalog>(varnhold::catalog::AppCatalog::load(*bytes));
    }();
    return c;
}

struct DebianCase {
    const char* name;
    WindowFacts facts;
    std::string identity, catalogId;
};

class DebianApp : public ::testing::TestWithParam<DebianCase> {};

// What each app's window says (read with xprop under Xvfb) resolves to its
// own catalog app: Writer, Calc and Impress apart though they share one
// GTK application id.
TEST_P(DebianApp, IsItsOwnCatalogApp) {
    const auto id =
        resolveIdentity(GetParam().facts, debianEntries(), 4242, "app.varnhold.Companion");
    EXPECT_EQ(id.identity, GetParam().identity);
    const auto* app = shippedCatalog().appForBundleId(id.identity);
    EXPECT_EQ(app ? app->id : "(none)", GetParam().catalogId);
}

WindowFacts gtk(WindowFacts f, std::string id) {
    return with(std::move(f), &WindowFacts::gtkApplicationId, std::move(id));
}

INSTANTIATE_TEST_SUITE_P(
    Debian, DebianApp,
    ::testing::Values(
        DebianCase{
            "libreoffice_writer",
            gtk(facts("libreoffice", "libreoffice-writer", "soffice.bin"), "org.libreoffice"),
            "libreoffice-writer", "libreoffice_writer"},
        DebianCase{"libreoffice_calc",
                   gtk(facts("libreoffice", "libreoffice-calc", "soffice.bin"), "org.libreoffice"),
                   "libreoffice-calc", "libreoffice_calc"},
        DebianCase{
            "libreoffice_impress",
            gtk(facts("libreoffice", "libreoffice-impress", "soffice.bin"), "org.libreoffice"),
            "libreoffice-impress", "libreoffice_impress"},
        DebianCase{"libreoffice_draw",
                   gtk(facts("libreoffice", "libreoffice-draw", "soffice.bin"), "org.libreoffice"),
                   "libreoffice-draw", "libreoffice_draw"},
        DebianCase{"libreoffice_kf5_plugin",
                   facts("libreoffice", "libreoffice-calc", "soffice.bin"), "libreoffice-calc",
                   "libreoffice_calc"},
        DebianCase{"mousepad", gtk(facts("mousepad", "Mousepad", "mousepad"), "org.xfce.mousepad"),
                   "org.xfce.mousepad", "mousepad"},
        DebianCase{"gedit", gtk(facts("gedit", "Gedit", "gedit"), "org.gnome.gedit"),
                   "org.gnome.gedit", "gedit"},
        DebianCase{"gnome_text_editor",
                   facts("gnome-text-editor", "gnome-text-editor", "gnome-text-editor"),
                   "org.gnome.TextEditor", "gnome_text_editor"},
        DebianCase{"kwrite", facts("kwrite", "kwrite", "kwrite"), "org.kde.kwrite", "kwrite"},
        DebianCase{"featherpad", facts("featherpad", "FeatherPad", "featherpad"), "featherpad",
                   "featherpad"},
        DebianCase{"firefox_esr", facts("Firefox", "firefox-esr", "firefox-esr"), "firefox-esr",
                   "firefox"},
        DebianCase{"chromium", facts("chromium (/home/u/.config/chromium)", "Chromium", "chromium"),
                   "chromium", "chromium"},
        DebianCase{"inkscape", facts("org.inkscape.Inkscape", "Inkscape", "inkscape"),
                   "org.inkscape.Inkscape", "inkscape"},
        DebianCase{"gimp", facts("gimp", "Gimp", "gimp-2.10"), "gimp", "gimp"},
        DebianCase{"xterm", facts("xterm", "XTerm", "xterm"), "debian-xterm", "xterm"},
        DebianCase{"xfce4_terminal", facts("xfce4-terminal", "Xfce4-terminal", "xfce4-terminal"),
                   "xfce4-terminal", "xfce_terminal"},
        DebianCase{"emacs", facts("emacs", "Emacs", "emacs-gtk"), "emacs", "emacs"},
        DebianCase{"konsole", facts("konsole", "konsole", "konsole"), "org.kde.konsole", "konsole"},
        DebianCase{"okular", facts("okular", "okular", "okular"), "org.kde.okular", "okular"},
        DebianCase{"evince", gtk(facts("evince", "Evince", "evince"), "org.gnome.Evince"),
                   "org.gnome.Evince", "evince"},
        DebianCase{"evince_without_gtk_id", facts("evince", "Evince", "evince"), "org.gnome.Evince",
                   "evince"},
        DebianCase{"zathura", facts("zathura", "Zathura", "zathura"), "org.pwmt.zathura",
                   "zathura"},
        DebianCase{
            "xournalpp",
            gtk(facts("xournalpp", "Xournalpp", "xournalpp"), "com.github.xournalpp.xournalpp"),
            "com.github.xournalpp.xournalpp", "xournalpp"},
        // foot on Wayland: its app id, as a window's class would say it.
        DebianCase{"foot", facts("foot", "foot", "foot"), "foot", "foot"},
        DebianCase{"footclient", facts("footclient", "footclient", "footclient"), "footclient",
                   "foot"},
        // A GTK id with a desktop entry of its own stays what it says.
        DebianCase{"gtk_id_with_entry_wins",
                   gtk(facts("libreoffice", "libreoffice-writer"), "org.gnome.gedit"),
                   "org.gnome.gedit", "gedit"},
        // A Flatpak names one program whatever its window class says.
        DebianCase{"flatpak_suite_stays",
                   with(gtk(facts("libreoffice", "libreoffice-calc"), "org.libreoffice"),
                        &WindowFacts::flatpakId, "org.libreoffice.LibreOffice"),
                   "org.libreoffice.LibreOffice", "libreoffice_writer"}),
    [](const auto& info) { return std::string(info.param.name); });

struct SharedClassCase {
    const char* name;
    std::vector<std::string> known;
    std::string identity;
};

class SharedClass : public ::testing::TestWithParam<SharedClassCase> {};

// Entries that all claim one class, none named by it: the caller's own
// identities decide before the first claim.
TEST_P(SharedClass, PrefersAKnownIdentity) {
    const std::vector<DesktopEntry> claims = {
        {"org.example.Viewer-previewer", "Preview", "Viewer", "viewer-previewer", "v"},
        {"org.example.Viewer", "Viewer", "Viewer", "viewer", "v"},
        {"org.example.Viewer-extra", "Viewer extra", "Viewer", "viewer", "v"},
    };
    const auto& known = GetParam().known;
    const KnownIdentity isKnown = [&](const std::string& id) {
        return std::find(known.begin(), known.end(), id) != known.end();
    };
    EXPECT_EQ(resolveIdentity(facts("viewer-main", "Viewer"), claims, 1, "own", isKnown).identity,
              GetParam().identity);
}

INSTANTIATE_TEST_SUITE_P(
    Entries, SharedClass,
    ::testing::Values(SharedClassCase{"none_known_first_claim", {}, "org.example.Viewer-previewer"},
                      SharedClassCase{"one_known", {"org.example.Viewer"}, "org.example.Viewer"},
                      SharedClassCase{"two_known_first_of_them",
                                      {"org.example.Viewer-extra", "org.example.Viewer"},
                                      "org.example.Viewer"}),
    [](const auto& info) { return std::string(info.param.name); });

// Every desktop entry installed here that a catalog app names: a window
// that the entry describes (its StartupWMClass, else its program as X11
// names it) resolves to one of that app's identities.
TEST(InstalledApps, ResolveToTheCatalogAppTheirEntryNames) {
    DesktopEntryCache installed(applicationDirs("/nonexistent", nullptr, nullptr), {});
    const auto& all = installed.entries();
    int checked = 0;
    for (const auto& entry : all) {
        const varnhold::catalog::CatalogApp* claimer = nullptr;
        for (const auto& app : shippedCatalog().apps())
            if (std::find(app.bundleIds.begin(), app.bundleIds.end(), entry.id) !=
                app.bundleIds.end())
                claimer = &app;
        if (!claimer) continue;
        WindowFacts f;
        f.pid = 100;
        f.executable = entry.execProgram;
        if (!entry.startupWMClass.empty()) {
            f.wmClass = entry.startupWMClass;
            f.wmInstance = varnhold::text::toLower(entry.startupWMClass);
        } else {
            f.wmInstance = entry.execProgram;
            f.wmClass = entry.execProgram;
            if (!f.wmClass.empty())
                f.wmClass[0] =
                    static_cast<char>(std::toupper(static_cast<unsigned char>(f.wmClass[0])));
        }
        const auto id = resolveIdentity(f, all, 1, "own");
        const auto& ids = claimer->bundleIds;
        EXPECT_NE(std::find(ids.begin(), ids.end(), id.identity), ids.end())
            << entry.id << " (class " << f.wmInstance << "/" << f.wmClass << ") resolves to "
            << id.identity << ", not one of " << claimer->id << "'s identities";
        ++checked;
    }
    if (checked == 0) GTEST_SKIP() << "no catalog app is installed here";
}

TEST(DesktopEntry, ParsesLocalisedNameAndExec) {
    auto e = parseDesktopEntry("# c\n[Desktop Entry]\nType=Application\nName=Text\n"
                               "Name[de]=Texteditor\nName[de_AT]=Editor AT\n"
                               "Exec=\"/opt/My App/bin/my-app\" --new %U\nIcon=ed\n"
                               "StartupWMClass=MyApp\n[Desktop Action new]\nName=Ignored\n",
                               "my.app", localeCandidates("de_AT.UTF-8"));
    ASSERT_TRUE(e);
    EXPECT_EQ(*e, (DesktopEntry{"my.app", "Editor AT", "MyApp", "my-app", "ed"}));
    EXPECT_EQ(parseDesktopEntry("[Desktop Entry]\nName=x\n", "a", {"fr"})->name, "x");
    EXPECT_FALSE(parseDesktopEntry("[Desktop Entry]\nType=Link\nName=x\n", "a", {}));
    EXPECT_FALSE(parseDesktopEntry("[Desktop Entry]\nHidden=true\n", "a", {}));
    EXPECT_FALSE(parseDesktopEntry("Name=x\n", "a", {}));
    EXPECT_EQ(localeCandidates("sr_RS.UTF-8@latin"),
              (std::vector<std::string>{"sr_RS@latin", "sr_RS", "sr@latin", "sr"}));
    EXPECT_TRUE(localeCandidates("C.UTF-8").empty());
}

TEST(DesktopEntry, CacheReloadsOnlyWhenADirectoryChanges) {
    TempDir dir;
    auto user = dir.path() / "user/applications", system = dir.path() / "system/applications";
    dir.write("user/applications/a.desktop", "[Desktop Entry]\nName=User A\n");
    dir.write("system/applications/a.desktop", "[Desktop Entry]\nName=System A\n");
    dir.write("system/applications/kde/b.desktop", "[Desktop Entry]\nName=B\n");
    DesktopEntryCache cache({user, system}, {});
    EXPECT_EQ(cache.entries().size(), 2u);
    EXPECT_EQ(cache.byId("a")->name, "User A");
    EXPECT_EQ(cache.byId("kde-b")->name, "B");
    EXPECT_EQ(cache.loads(), 1);
    cache.entries();
    EXPECT_EQ(cache.loads(), 1);
    dir.write("user/applications/c.desktop", "[Desktop Entry]\nName=C\n");
    std::filesystem::last_write_time(user, std::filesystem::file_time_type::clock::now() +
                                               std::chrono::seconds(5));
    EXPECT_NE(cache.byId("c"), nullptr);
    EXPECT_EQ(cache.loads(), 2);
    EXPECT_EQ(applicationDirs("/h", nullptr, nullptr),
              (std::vector<std::filesystem::path>{"/h/.local/share/applications",
                                                  "/usr/local/share/applications",
                                                  "/usr/share/applications"}));
    EXPECT_EQ(applicationDirs("/h", "/x", "/d1::/d2"),
              (std::vector<std::filesystem::path>{"/x/applications", "/d1/applications",
                                                  "/d2/applications"}));
}

// Which files of a directory tree are entries, and the id each one gets.
TEST(DesktopEntry, TreeWalkNamesEntriesByTheirRelativePath) {
    TempDir dir;
    const auto apps = dir.path() / "applications";
    const std::string entry = "[Desktop Entry]\nName=N\n";
    dir.write("applications/top.desktop", entry);
    dir.write("applications/a/b/deep.desktop", entry);
    dir.write("applications/a-b-deep.desktop", entry);          // the same id: one of them is taken
    dir.write("applications/dir.desktop/inner.desktop", entry); // a directory, walked into
    dir.write("applications/.desktop", entry);                  // no name before the suffix
    dir.write("applications/notes.txt", entry);
    dir.write("elsewhere/linked.desktop", entry);
    dir.write("elsewhere/sub/far.desktop", entry);
    std::filesystem::create_symlink(dir.path() / "elsewhere/linked.desktop", apps / "link.desktop");
    std::filesystem::create_directory_symlink(dir.path() / "elsewhere/sub", apps / "sublink");
    DesktopEntryCache cache({apps}, {});
    std::vector<std::string> ids;
    for (const auto& e : cache.entries())
        ids.push_back(e.id);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"a-b-deep", "dir.desktop-inner", "link", "top"}));
}

TEST(DesktopEntry, NextProcessReadsOnlyTheFilesThatChanged) {
    TempDir dir;
    const auto apps = dir.path() / "applications", cacheFile = dir.path() / "cache/desktop-entries";
    for (std::string f : {"a", "b"})
        dir.write("applications/" + f + ".desktop",
                  "[Desktop Entry]\nName=Name " + f + "\nStartupWMClass=Class " + f +
                      "\nExec=/usr/bin/" + f + " %U\nIcon=icon-" + f + "\n");
    dir.write("applications/hidden.desktop", "[Desktop Entry]\nName=H\nHidden=true\n");
    // Files of this test are settled at once; the last part checks the waiting.
    const std::int64_t atOnce = kSettledAtOnce;
    std::vector<DesktopEntry> first;
    for (int expectedReads : {3, 0}) {
        DesktopEntryCache cache({apps}, {"de"}, cacheFile, atOnce);
        if (first.empty()) first = cache.entries();
        EXPECT_EQ(cache.entries(), first); // every field, from the cache alone the second time
        EXPECT_EQ(cache.fileReads(), expectedReads);
    }
    ASSERT_EQ(first.size(), 2u);
    // Other languages name apps otherwise: that cache is not theirs, and theirs
    // does not take the place of the first.
    for (int expectedReads : {3, 0}) {
        DesktopEntryCache french({apps}, {"fr"}, cacheFile, atOnce);
        french.entries();
        EXPECT_EQ(french.fileReads(), expectedReads);
    }
    // An edit, a removal and a new file: only the edited and the new one are read.
    dir.write("applications/a.desktop", "[Desktop Entry]\nName=Renamed a\n");
    std::filesystem::remove(apps / "b.desktop");
    dir.write("applications/c.desktop", "[Desktop Entry]\nName=Name c\n");
    {
        DesktopEntryCache cache({apps}, {"de"}, cacheFile, atOnce);
        ASSERT_NE(cache.byId("a"), nullptr);
        EXPECT_EQ(cache.byId("a")->name, "Renamed a");
        EXPECT_EQ(cache.byId("b"), nullptr);
        EXPECT_NE(cache.byId("c"), nullptr);
        EXPECT_EQ(cache.fileReads(), 2);
    }
    // A file changed within the last seconds is read again each time, kept by no one.
    dir.write("applications/a.desktop", "[Desktop Entry]\nName=Renamed a again\n");
    for (int i = 0; i < 2; ++i) {
        DesktopEntryCache cache({apps}, {"de"}, cacheFile);
        EXPECT_EQ(cache.byId("a")->name, "Renamed a again");
        EXPECT_EQ(cache.fileReads(), 1);
    }
    // A damaged cache is read past: every file again, the same entries.
    for (const auto& f : std::filesystem::directory_iterator(cacheFile.parent_path())) {
        std::string text = *varnhold::files::readFile(f.path());
        std::ofstream(f.path(), std::ios::trunc) << text.substr(0, text.size() / 2) << "999999:x";
    }
    DesktopEntryCache cache({apps}, {"de"}, cacheFile, atOnce);
    EXPECT_EQ(cache.entries().size(), 2u);
    EXPECT_EQ(cache.fileReads(), 3);
}

// The entries of `cache`, by id, for comparing loads whose walk orders may differ.
std::vector<DesktopEntry> sortedEntries(DesktopEntryCache& cache) {
    auto out = cache.entries();
    std::sort(out.begin(), out.end(),
              [](const DesktopEntry& a, const DesktopEntry& b) { return a.id < b.id; });
    return out;
}

// A cache file cut short anywhere, or with bytes after its last record, is
// not taken: every file is read again and the entries are as read afresh.
TEST(DesktopEntry, ACacheFileCutShortOrOverlongIsReadPast) {
    TempDir dir;
    const auto apps = dir.path() / "applications", cacheFile = dir.path() / "cache/desktop-entries";
    dir.write("applications/a.desktop", "[Desktop Entry]\nName=A\nStartupWMClass=A\nIcon=a\n");
    dir.write("applications/sub/b.desktop", "[Desktop Entry]\nName=B\nExec=b %U\n");
    dir.write("applications/link.desktop", "[Desktop Entry]\nType=Link\nName=L\n");
    const std::int64_t atOnce = kSettledAtOnce;
    std::vector<DesktopEntry> fresh;
    {
        DesktopEntryCache cache({apps}, {"de"}, cacheFile, atOnce);
        fresh = sortedEntries(cache);
    }
    ASSERT_EQ(fresh.size(), 2u);
    std::filesystem::path written;
    for (const auto& f : std::filesystem::directory_iterator(cacheFile.parent_path()))
        written = f.path();
    const std::string good = *varnhold::files::readFile(written);
    {
        DesktopEntryCache cache({apps}, {"de"}, cacheFile, atOnce);
        ASSERT_EQ(sortedEntries(cache), fresh);
        ASSERT_EQ(cache.fileReads(), 0) << "the whole file is taken";
    }
    std::vector<std::string> damaged = {good + "x", good + std::string(100, '\0')};
    for (std::size_t n = 0; n < good.size(); n += 3)
        damaged.push_back(good.substr(0, n));
    for (const auto& text : damaged) {
        SCOPED_TRACE("cache file of " + std::to_string(text.size()) + " of " +
                     std::to_string(good.size()) + " bytes");
        std::ofstream(written, std::ios::binary | std::ios::trunc) << text;
        DesktopEntryCache cache({apps}, {"de"}, cacheFile, atOnce);
        EXPECT_EQ(sortedEntries(cache), fresh);
        EXPECT_EQ(cache.fileReads(), 3);
    }
}

// Each directory's files are remembered apart: the earlier directory's entry
// of an id wins from the cache as it does when read, and the later one's
// shows once the earlier one is gone.
TEST(DesktopEntry, TheEarlierDirectoryWinsAnIdAlsoFromTheCache) {
    TempDir dir;
    const auto user = dir.path() / "user/applications", system = dir.path() / "system/applications",
               cacheFile = dir.path() / "cache/desktop-entries";
    dir.write("user/applications/a.desktop", "[Desktop Entry]\nName=User A\n");
    dir.write("system/applications/a.desktop", "[Desktop Entry]\nName=System A\n");
    dir.write("system/applications/b.desktop", "[Desktop Entry]\nName=System B\n");
    const std::int64_t atOnce = kSettledAtOnce;
    for (int expectedReads : {2, 0}) {
        DesktopEntryCache cache({user, system}, {}, cacheFile, atOnce);
        ASSERT_NE(cache.byId("a"), nullptr);
        EXPECT_EQ(cache.byId("a")->name, "User A");
        EXPECT_EQ(cache.entries().size(), 2u);
        EXPECT_EQ(cache.fileReads(), expectedReads) << "the system's a is not looked at";
    }
    std::filesystem::remove(user / "a.desktop");
    DesktopEntryCache cache({user, system}, {}, cacheFile, atOnce);
    ASSERT_NE(cache.byId("a"), nullptr);
    EXPECT_EQ(cache.byId("a")->name, "System A");
    EXPECT_EQ(cache.fileReads(), 1);
}

// After a start from the cache file, a directory's change reads only the new
// file and keeps every field of the others.
TEST(DesktopEntry, AReloadAfterAStartFromTheCacheKeepsTheOtherEntries) {
    TempDir dir;
    const auto apps = dir.path() / "applications", cacheFile = dir.path() / "cache/desktop-entries";
    for (int i = 0; i < 40; ++i)
        dir.write("applications/app" + std::to_string(i) + ".desktop",
                  "[Desktop Entry]\nName=A long name for app number " + std::to_string(i) +
                      "\nStartupWMClass=The-Window-Class-Of-App-" + std::to_string(i) +
                      "\nExec=/usr/bin/a-rather-long-program-name-" + std::to_string(i) +
                      " %U\nIcon=an-icon-name-longer-than-fifteen-" + std::to_string(i) + "\n");
    const std::int64_t atOnce = kSettledAtOnce;
    std::vector<DesktopEntry> fresh;
    {
        DesktopEntryCache cache({apps}, {}, cacheFile, atOnce);
        fresh = sortedEntries(cache);
    }
    DesktopEntryCache cache({apps}, {}, cacheFile, atOnce);
    EXPECT_EQ(sortedEntries(cache), fresh);
    EXPECT_EQ(cache.fileReads(), 0);
    dir.write("applications/new.desktop", "[Desktop Entry]\nName=New\n");
    std::filesystem::last_write_time(apps, std::filesystem::file_time_type::clock::now() +
                                               std::chrono::seconds(5));
    ASSERT_NE(cache.byId("new"), nullptr);
    EXPECT_EQ(cache.loads(), 2);
    EXPECT_EQ(cache.fileReads(), 1);
    auto now = sortedEntries(cache);
    std::erase_if(now, [](const DesktopEntry& e) { return e.id == "new"; });
    EXPECT_EQ(now, fresh);
    for (const auto& e : fresh) {
        ASSERT_NE(cache.byId(e.id), nullptr) << e.id;
        EXPECT_EQ(*cache.byId(e.id), e);
    }
    EXPECT_EQ(cache.byId("app"), nullptr);
    EXPECT_EQ(cache.byId(""), nullptr);
}

// Enough files that their stats are shared among threads: each keeps its own
// stamp and id, and an edit in place that keeps the size and restores the
// modification time is still seen.
TEST(DesktopEntry, ThousandsOfFilesEachKeepTheirOwnStamp) {
    TempDir dir;
    const auto user = dir.path() / "user/applications", system = dir.path() / "system/applications",
               cacheFile = dir.path() / "cache/desktop-entries";
    const auto entry = [](const std::string& name) {
        return "[Desktop Entry]\nName=" + name + "\nStartupWMClass=" + name + "\n";
    };
    constexpr int kFiles = 1500;
    for (int i = 0; i < kFiles; ++i) {
        const std::string n = std::to_string(i);
        const std::string sub = i % 7 == 0 ? "sub/" : "";
        dir.write("system/applications/" + sub + "app" + n + ".desktop", entry("System " + n));
        if (i % 100 == 0)
            dir.write("user/applications/" + sub + "app" + n + ".desktop", entry("User " + n));
    }
    const std::int64_t atOnce = kSettledAtOnce;
    const auto check = [&](DesktopEntryCache& cache, int edited) {
        ASSERT_EQ(cache.entries().size(), static_cast<std::size_t>(kFiles));
        for (int i = 0; i < kFiles; ++i) {
            const std::string n = std::to_string(i);
            const DesktopEntry* e = cache.byId((i % 7 == 0 ? "sub-app" : "app") + n);
            ASSERT_NE(e, nullptr) << n;
            const std::string name = (i % 100 == 0 ? "User " : "System ") + n;
            EXPECT_EQ(e->name, i == edited ? "Edited" + name.substr(6) : name);
        }
    };
    for (int expectedReads : {kFiles, 0}) { // the system files the user's hide are not read
        DesktopEntryCache cache({user, system}, {}, cacheFile, atOnce);
        check(cache, -1);
        EXPECT_EQ(cache.fileReads(), expectedReads);
    }
    // "System 1234" becomes "Edited 1234": the same size, written in place, its time put back.
    const auto file = system / "app1234.desktop";
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    {
        std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(std::string("[Desktop Entry]\nName=").size()));
        f << "Edited";
    }
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    DesktopEntryCache cache({user, system}, {}, cacheFile, atOnce);
    check(cache, 1234);
    EXPECT_EQ(cache.fileReads(), 1);
}

TEST(ProcessNames, BaseNameRule) {
    EXPECT_EQ(processBaseName("/Applications/Ollama.app/Contents/MacOS/Ollama"), "ollama");
    EXPECT_EQ(processBaseName("   "), "");
    EXPECT_EQ(processBaseName("/usr/lib/app/"), "app");
    EXPECT_EQ(processBaseName(" Claude "), "claude");
    EXPECT_EQ(processBaseName("kworker/0:1"), "0:1");
}

// Every name ps reports now is in a listing that reads every process (kernel
// threads rename themselves all the time), give or take processes that came
// and went between the two listings.
TEST(ProcessNames, AgreeWithPs) {
    ProcProcessNames procNames("/proc", std::chrono::seconds(0));
    std::unordered_set<std::string> ours;
    std::set<std::string> missing;
    for (int attempt = 0; attempt < 3; ++attempt) {
        auto before = procNames.names();
        auto ps = varnhold::testing::runProcess({"/bin/ps", "-axo", "pid=,comm="});
        auto after = procNames.names();
        ASSERT_EQ(ps.exitCode, 0);
        missing.clear();
        std::istringstream in(ps.out);
        for (std::string pid, comm; in >> pid && std::getline(in, comm);) {
            auto name = processBaseName(comm);
            if (name.empty() || before.contains(name) || after.contains(name)) continue;
            // Gone since, or renamed since (kernel workers change their name with their work).
            std::ifstream now("/proc/" + pid + "/comm");
            std::string current;
            if (!std::getline(now, current) || processBaseName(current) != name) continue;
            missing.insert(name);
        }
        missing.erase("ps");
        if (missing.empty()) break;
    }
    EXPECT_TRUE(missing.empty()) << *missing.begin();
}

TEST(ProcessNames, FullExecutableNameBeyondCommLimit) {
    TempDir dir;
    auto exe = dir.path() / "a-very-long-agent-name";
    std::filesystem::copy_file("/bin/sleep", exe);
    varnhold::testing::BackgroundProcess agent({exe.string(), "30"});
    auto names = ProcProcessNames().names();
    EXPECT_TRUE(names.contains("a-very-long-agent-name"));
    EXPECT_TRUE(names.contains("a-very-long-age")); // comm as the kernel cuts it (15 bytes)
}

TEST(ProcessNames, ExecutableReadAgainOnlyAfterAnExec) {
    // A /proc of our own: pid 7 runs "alpha", then execs into "beta".
    TempDir proc;
    proc.write("7/comm", "alpha\n");
    std::filesystem::create_symlink("/usr/bin/alpha-long-name", proc.path() / "7/exe");
    ProcProcessNames names(proc.path(), std::chrono::seconds(0)); // known pids checked every time
    EXPECT_TRUE(names.names().contains("alpha-long-name"));
    proc.write("7/comm", "beta\n");
    std::filesystem::remove(proc.path() / "7/exe");
    std::filesystem::create_symlink("/usr/bin/beta-long-name", proc.path() / "7/exe");
    auto after = names.names();
    EXPECT_TRUE(after.contains("beta-long-name"));
    EXPECT_FALSE(after.contains("alpha-long-name"));
    std::filesystem::remove_all(proc.path() / "7"); // the process ended
    EXPECT_TRUE(names.names().empty());
}

TEST(ProcessNames, BetweenRechecksOnlyNewPidsAreRead) {
    TempDir proc;
    proc.write("7/comm", "alpha\n");
    proc.write("8/comm", "gamma\n");
    ProcProcessNames names(proc.path(), std::chrono::hours(1), std::chrono::seconds(0));
    EXPECT_EQ(names.names(), (std::unordered_set<std::string>{"alpha", "gamma"}));
    EXPECT_EQ(names.lastReads(), 2u);
    // Known pids keep their names without a read; a new one is read.
    proc.write("7/comm", "beta\n");
    proc.write("9/comm", "delta\n");
    EXPECT_EQ(names.names(), (std::unordered_set<std::string>{"alpha", "gamma", "delta"}));
    EXPECT_EQ(names.lastReads(), 1u);
    // Ended processes are forgotten, read or not.
    std::filesystem::remove_all(proc.path() / "8");
    EXPECT_EQ(names.names(), (std::unordered_set<std::string>{"alpha", "delta"}));
    EXPECT_EQ(names.lastReads(), 0u);
}

TEST(ProcessNames, NewPidsAreReadAgainWhileTheySettle) {
    TempDir proc;
    proc.write("7/comm", "node\n");
    ProcProcessNames names(proc.path(), std::chrono::hours(1), std::chrono::hours(1));
    EXPECT_TRUE(names.names().contains("node"));
    proc.write("7/comm", "claude\n"); // it renames itself once started
    EXPECT_TRUE(names.names().contains("claude"));
    EXPECT_EQ(names.lastReads(), 1u);
}

// Enough processes that a scan reads them on several threads: every one
// counts once, and a known one is looked up again only after an exec.
TEST(ProcessNames, ThousandsOfProcessesAreEachReadOnce) {
    TempDir proc;
    constexpr int kCount = 3000;
    const auto exe = [&](int pid, const std::string& target) {
        const auto link = proc.path() / std::to_string(pid) / "exe";
        std::filesystem::remove(link);
        std::filesystem::create_symlink(target, link);
    };
    std::unordered_set<std::string> want;
    for (int pid = 1; pid <= kCount; ++pid) {
        proc.write(std::to_string(pid) + "/comm", "c" + std::to_string(pid) + "\n");
        exe(pid, "/usr/bin/program-" + std::to_string(pid));
        want.insert({"c" + std::to_string(pid), "program-" + std::to_string(pid)});
    }
    ProcProcessNames names(proc.path(), std::chrono::seconds(0));
    EXPECT_EQ(names.names(), want);
    EXPECT_EQ(names.lastReads(), std::size_t{kCount});
    EXPECT_EQ(names.lastExeReads(), std::size_t{kCount});
    // Every tenth execs into another program.
    for (int pid = 10; pid <= kCount; pid += 10) {
        proc.write(std::to_string(pid) + "/comm", "x" + std::to_string(pid) + "\n");
        exe(pid, "/usr/bin/next-" + std::to_string(pid));
        want.erase("c" + std::to_string(pid));
        want.erase("program-" + std::to_string(pid));
        want.insert({"x" + std::to_string(pid), "next-" + std::to_string(pid)});
    }
    EXPECT_EQ(names.names(), want);
    EXPECT_EQ(names.lastReads(), std::size_t{kCount});
    EXPECT_EQ(names.lastExeReads(), std::size_t{kCount / 10});
}

// A second process takes the executable names of the first from the disk
// cache, as long as the pid still has the comm it had, in the same boot.
struct DiskCacheCase {
    const char* name;
    std::function<void(TempDir& proc, const std::filesystem::path& cache)> between;
    std::size_t exeReads; // by the second process
    std::unordered_set<std::string> names;
};
class ProcessNamesDiskCache : public ::testing::TestWithParam<DiskCacheCase> {};
TEST_P(ProcessNamesDiskCache, SparesTheExecutableLookups) {
    TempDir proc, home;
    const auto cache = home.path() / "processes";
    auto run = [&](const char* pid, const char* comm, const char* exe) {
        proc.write(std::string(pid) + "/comm", std::string(comm) + "\n");
        std::filesystem::remove(proc.path() / pid / "exe");
        std::filesystem::create_symlink(exe, proc.path() / pid / "exe");
    };
    proc.write("sys/kernel/random/boot_id", "4f0c-boot-1\n");
    run("7", "alpha", "/usr/bin/alpha-long-name");
    run("8", "gamma", "/opt/gamma/gamma-bin");
    proc.write("9/comm", "kthreadd\n"); // no executable at all
    const auto first = [&] {
        ProcProcessNames names(proc.path(), std::chrono::minutes(5), std::chrono::seconds(60),
                               cache);
        auto out = names.names();
        EXPECT_EQ(names.lastExeReads(), 3u);
        return out;
    }();
    EXPECT_EQ(first, (std::unordered_set<std::string>{"alpha", "alpha-long-name", "gamma",
                                                      "gamma-bin", "kthreadd"}));
    GetParam().between(proc, cache);
    // Links that changed without a new comm are not looked at: the cached
    // name stands, which shows that no lookup was made.
    std::filesystem::remove(proc.path() / "8/exe");
    std::filesystem::create_symlink("/usr/bin/unseen", proc.path() / "8/exe");
    ProcProcessNames second(proc.path(), std::chrono::minutes(5), std::chrono::seconds(60), cache);
    EXPECT_EQ(second.names(), GetParam().names);
    EXPECT_EQ(second.lastExeReads(), GetParam().exeReads);
}
INSTANTIATE_TEST_SUITE_P(
    Changes, ProcessNamesDiskCache,
    ::testing::Values(DiskCacheCase{"none",
                                    [](TempDir&, const std::filesystem::path&) {},
                                    0,
                                    {"alpha", "alpha-long-name", "gamma", "gamma-bin", "kthreadd"}},
                      DiskCacheCase{"an_exec_with_a_new_comm",
                                    [](TempDir& proc, const std::filesystem::path&) {
                                        proc.write("7/comm", "beta\n");
                                        std::filesystem::remove(proc.path() / "7/exe");
                                        std::filesystem::create_symlink("/usr/bin/beta-long-name",
                                                                        proc.path() / "7/exe");
                                    },
                                    1,
                                    {"beta", "beta-long-name", "gamma", "gamma-bin", "kthreadd"}},
                      DiskCacheCase{"a_new_process",
                                    [](TempDir& proc, const std::filesystem::path&) {
                                        proc.write("12/comm", "delta\n");
                                        std::filesystem::create_symlink("/usr/bin/delta-d",
                                                                        proc.path() / "12/exe");
                                    },
                                    1,
                                    {"alpha", "alpha-long-name", "gamma", "gamma-bin", "kthreadd",
                                     "delta", "delta-d"}},
                      DiskCacheCase{"another_boot",
                                    [](TempDir& proc, const std::filesystem::path&) {
                                        proc.write("sys/kernel/random/boot_id", "77aa-boot-2\n");
                                    },
                                    3,
                                    {"alpha", "alpha-long-name", "gamma", "unseen", "kthreadd"}},
                      DiskCacheCase{"a_damaged_cache",
                                    [](TempDir&, const std::filesystem::path& cache) {
                                        std::ofstream(cache)
                                            << "varnhold-processes 1\nnot what was written";
                                    },
                                    3,
                                    {"alpha", "alpha-long-name", "gamma", "unseen", "kthreadd"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProcessNames, UnreadableProcIsEmpty) {
    EXPECT_TRUE(ProcProcessNames("/nonexistent").names().empty());
}

TEST(DesktopEntry, AFifoOrAHugeFileAmongTheEntriesIsSkipped) {
    TempDir dir;
    auto apps = dir.path() / "applications";
    dir.write("applications/a.desktop", "[Desktop Entry]\nName=A\n");
    dir.write("applications/huge.desktop",
              "[Desktop Entry]\nName=Huge\nComment=" + std::string(2u << 20, 'x') + "\n");
    ASSERT_EQ(::mkfifo((apps / "fifo.desktop").c_str(), 0600), 0);
    auto load = std::async(std::launch::async, [&] {
        DesktopEntryCache cache({apps}, {});
        return cache.entries().size();
    });
    if (load.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        const int w = ::open((apps / "fifo.desktop").c_str(), O_WRONLY | O_NONBLOCK);
        if (w >= 0) ::close(w); // lets the reader go
        FAIL() << "reading the entries hung on a FIFO";
    }
    EXPECT_EQ(load.get(), 1u);
}

} // namespace
