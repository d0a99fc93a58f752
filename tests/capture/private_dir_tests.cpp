/*
 * Calls privateDirectory with fresh temporary directories as its runtime directory, so each test
 * starts with nothing in place, then checks the path it chose and the mode on disk.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "support/temp_dir.h"
#include "util/files.h"

namespace {
using varnhold::files::privateDirectory;
namespace fs = std::filesystem;

mode_t modeOf(const fs::path& p) {
    struct stat st {};
    // lstat does not follow links, so a symlink handed back by privateDirectory would show its own
    // mode here, not that of the directory behind it.
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    return st.st_mode & 0777;
}

TEST(PrivateDirectory, LivesInTheRuntimeDirectoryClosedToOthers) {
    varnhold::testing::TempDir runtime;
    auto dir = privateDirectory(runtime.path().string());
    ASSERT_TRUE(dir);
    EXPECT_EQ(*dir, runtime.path() / "varnhold");
    EXPECT_EQ(modeOf(*dir), 0700u);

    ::chmod(dir->c_str(), 0755); // loosened by someone: tightened again
    EXPECT_EQ(privateDirectory(runtime.path().string()), dir);
    EXPECT_EQ(modeOf(*dir), 0700u);
}

TEST(PrivateDirectory, RefusesALinkPlantedInItsPlace) {
    varnhold::testing::TempDir runtime, elsewhere;
    fs::create_directory_symlink(elsewhere.path(), runtime.path() / "varnhold");
    auto dir = privateDirectory(runtime.path().string());
    ASSERT_TRUE(dir); // the per-user directory under /tmp instead
    EXPECT_NE(*dir, runtime.path() / "varnhold");
    EXPECT_EQ(modeOf(*dir), 0700u);
}

} // namespace
