// A binary of its own: the stop holds for the rest of the process.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/linux/desktop_entries.h"
#include "support/temp_dir.h"

namespace {
using varnhold::testing::TempDir;
using varnhold::xdg::DesktopEntryCache;
namespace fs = std::filesystem;

// Files count as settled at once: from a minute ahead, as a file's stamp can
// run a clock tick ahead of the seconds time() reads, a second at a turn.
constexpr std::int64_t kSettledAtOnce = -60;

TEST(DesktopEntryCacheStop, NoCacheFileIsWrittenAfterTheStop) {
    TempDir dir;
    const auto apps = dir.path() / "applications", cacheFile = dir.path() / "cache/desktop-entries";
    dir.write("applications/a.desktop", "[Desktop Entry]\nName=A\n");
    const std::int64_t atOnce = kSettledAtOnce;
    DesktopEntryCache running({apps}, {}, cacheFile, atOnce);
    ASSERT_EQ(running.entries().size(), 1u);
    ASSERT_TRUE(fs::exists(cacheFile.parent_path())) << "the cache is written before the stop";

    DesktopEntryCache::stopDiskWrites();
    fs::remove_all(cacheFile.parent_path()); // what the uninstall does next
    dir.write("applications/b.desktop", "[Desktop Entry]\nName=B\n");
    EXPECT_EQ(running.entries().size(), 2u) << "still read, only not kept";
    DesktopEntryCache later({apps}, {"de"}, cacheFile, atOnce);
    EXPECT_EQ(later.entries().size(), 2u);
    EXPECT_FALSE(fs::exists(cacheFile.parent_path()));
}

} // namespace
