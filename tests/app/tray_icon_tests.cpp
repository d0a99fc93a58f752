/*
 * Compares the program's quick check for its tray icon with Qt's real theme lookup, over small
 * icon trees built on disk. Each case writes a theme index and its icon files into a fresh
 * directory, asks the quick check, then points Qt at the same paths and asks for the icon. Qt's
 * search paths and theme name are global to the process, so they are saved first and put back
 * after the loop.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <QIcon>
#include <QImage>

#include "app/app_delegate.h"
#include "support/offscreen_app.h"
#include "support/temp_dir.h"

namespace {
using namespace varnhold;
namespace vt = varnhold::testing;

// Qt searches only the directories an index lists, so the themed cases must put their files in one
// of these two.
constexpr char kIndex[] = "[Icon Theme]\nName=Hicolor\nDirectories=48x48/apps,symbolic/apps\n\n"
                          "[48x48/apps]\nSize=48\nType=Fixed\n\n"
                          "[symbolic/apps]\nSize=16\nMinSize=8\nMaxSize=512\nType=Scalable\n";

// The start skips the icon theme only when the package's icon cannot be in
// it: wherever Qt's lookup finds the tray icon, the quick look says so too.
TEST(TrayIcon, QuickLookFindsWhatTheThemeLookupFinds) {
    vt::offscreenApp();
    const std::string id = "app.varnhold.Companion"; // the package's icon name
    struct Case {
        const char* name;
        std::vector<std::string> files; // below the temporary directory
        bool found;
    } cases[] = {
        {"nothing of ours", {}, false},
        {"another app's icon", {"icons/hicolor/48x48/apps/org.other.App.png"}, false},
        {"the symbolic icon", {"icons/hicolor/symbolic/apps/" + id + "-symbolic.svg"}, true},
        {"the full-colour icon", {"icons/hicolor/48x48/apps/" + id + ".png"}, true},
        {"unthemed, in the fallback paths", {"pixmaps/" + id + "-symbolic.png"}, true},
    };
    const QString themeBefore = QIcon::themeName();
    const QStringList pathsBefore = QIcon::themeSearchPaths();
    const QStringList fallbackBefore = QIcon::fallbackSearchPaths();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vt::TempDir dir;
        dir.write("icons/hicolor/index.theme", kIndex);
        std::filesystem::create_directories(dir.path() / "pixmaps");
        for (const auto& file : c.files) {
            // QImage::save creates no directories, so the empty file is written first and then
            // replaced by a real image.
            const auto path = dir.write(file, "");
            QImage image(48, 48, QImage::Format_ARGB32);
            image.fill(Qt::darkCyan);
            if (path.extension() == ".png") {
                ASSERT_TRUE(image.save(QString::fromStdString(path)));
            } else {
                dir.write(file, "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"16\" "
                                "height=\"16\"><rect width=\"16\" height=\"16\"/></svg>");
            }
        }
        const QStringList theme = {QString::fromStdString((dir.path() / "icons").string())};
        const QStringList fallback = {QString::fromStdString((dir.path() / "pixmaps").string())};
        const bool quick = app::AppDelegate::themeMayHaveLogo(theme, fallback);
        EXPECT_EQ(quick, c.found);
        QIcon::setThemeSearchPaths(theme);
        QIcon::setFallbackSearchPaths(fallback);
        QIcon::setThemeName("hicolor");
        // When the full name is missing, Qt retries without the part after the last dash, so the
        // plain full-colour icon can match as well.
        const bool qt = !QIcon::fromTheme(QString::fromStdString(id) + "-symbolic").isNull();
        // This fails only when the quick check says no and Qt says yes. A needless yes passes
        // here.
        EXPECT_TRUE(quick || !qt) << "Qt finds the icon, the quick look does not";
    }
    QIcon::setThemeSearchPaths(pathsBefore);
    QIcon::setFallbackSearchPaths(fallbackBefore);
    QIcon::setThemeName(themeBefore);
}

} // namespace
