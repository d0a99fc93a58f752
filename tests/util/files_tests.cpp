/*
 * Exercises file reading and private directory creation on real files, links, FIFOs and devices,
 * with a temporary directory made afresh for the tests that need one. The table of reads goes
 * through a helper thread, so that a read that blocks shows up as a failed test and not as a
 * stalled run. The fallback tests first occupy the name the code would pick, then check place,
 * type, owner and mode of what it returns instead. The last test leaves that name free and expects
 * it to be used.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <future>
#include <sys/stat.h>
#include <unistd.h>

#include "support/temp_dir.h"
#include "util/files.h"

namespace {
using varnhold::testing::TempDir;
namespace fs = std::filesystem;
namespace files = varnhold::files;

// Reads `path` on another thread; when that does not end in time, a writer is
// opened on the FIFO to set the reader free, and the read counts as hung.
std::optional<std::optional<std::string>> readWithin(const fs::path& path, std::size_t limit) {
    // The lambda holds `path` and `limit` by reference, so no way out may leave the thread
    // running: either the future is ready, or wait() below sees it end.
    auto reader = std::async(std::launch::async, [&] { return files::readFile(path, limit); });
    // The outer optional tells whether the read returned, the inner one is its answer: a refused
    // file gives an engaged outer holding nullopt, a hang an empty outer.
    if (reader.wait_for(std::chrono::seconds(3)) == std::future_status::ready) return reader.get();
    // O_NONBLOCK keeps this open from hanging in turn: on a FIFO that nobody is reading it fails
    // at once. Where it succeeds, the blocked reader gets past its open, and the close then gives
    // it end of file.
    const int w = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
    if (w >= 0) ::close(w);
    reader.wait();
    return std::nullopt;
}

struct ReadCase {
    const char* name;
    // Called from the test body, since the directory it fills does not exist yet when the table is
    // built.
    std::function<fs::path(const TempDir&)> make;
    std::size_t limit;
    std::optional<std::string> expected;
};

class ReadFile : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadFile, OnlyWholeRegularFilesWithinTheLimit) {
    TempDir dir;
    const fs::path path = GetParam().make(dir);
    auto got = readWithin(path, GetParam().limit);
    // Has to be an ASSERT: after a hang `got` is empty, and the next line dereferences it.
    ASSERT_TRUE(got) << "reading " << path << " did not return";
    EXPECT_EQ(*got, GetParam().expected);
}

// The limit is inclusive: "abc" under a limit of 3 comes back whole, while "abcd" gives nothing at
// all, not its first three bytes.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ReadFile,
    ::testing::Values(
        ReadCase{"regular", [](const TempDir& d) { return d.write("a", "abc"); }, 100, "abc"},
        ReadCase{"at_the_limit", [](const TempDir& d) { return d.write("a", "abc"); }, 3, "abc"},
        ReadCase{"over_the_limit", [](const TempDir& d) { return d.write("a", "abcd"); }, 3,
                 std::nullopt},
        ReadCase{"link_to_regular",
                 [](const TempDir& d) {
                     auto target = d.write("t", "via link");
                     fs::create_symlink(target, d.path() / "l");
                     return d.path() / "l";
                 },
                 100, "via link"},
        ReadCase{"fifo_without_writer",
                 [](const TempDir& d) {
                     // Nothing ever writes to this FIFO, so an ordinary blocking open for reading
                     // would wait here for good.
                     auto p = d.path() / "fifo";
                     ::mkfifo(p.c_str(), 0600);
                     return p;
                 },
                 100, std::nullopt},
        ReadCase{"link_to_fifo",
                 [](const TempDir& d) {
                     auto p = d.path() / "fifo";
                     ::mkfifo(p.c_str(), 0600);
                     // Links as such are allowed, as link_to_regular shows, so it is the type of
                     // the target that must decide.
                     fs::create_symlink(p, d.path() / "l");
                     return d.path() / "l";
                 },
                 100, std::nullopt},
        ReadCase{"directory", [](const TempDir& d) { return d.path(); }, 100, std::nullopt},
        ReadCase{"character_device", [](const TempDir&) { return fs::path("/dev/zero"); }, 100,
                 std::nullopt},
        ReadCase{"missing", [](const TempDir& d) { return d.path() / "none"; }, 100, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReadFile, ProcFilesAreHeldToTheLimitToo) {
    // /proc reports a size of 0 whatever it holds.
    EXPECT_TRUE(files::readFile("/proc/self/status"));
    // The status text is longer than 16 bytes, so the limit has to hold for the bytes actually
    // read; a check of the reported size alone would let it through.
    EXPECT_FALSE(files::readFile("/proc/self/status", 16));
}

// Permission bits of the entry itself, a link not being followed. If lstat fails, the test is
// marked failed and the zeroed struct yields 0.
mode_t modeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    return st.st_mode & 0777;
}

struct SquatCase {
    const char* name;
    std::function<void(const fs::path& usual)> plant;
};

class PrivateDirectoryFallback : public ::testing::TestWithParam<SquatCase> {};

TEST_P(PrivateDirectoryFallback, AnotherDirectoryWhenTheUsualNameIsTaken) {
    TempDir root;
    // Must be the same name that OursUnderTheUsualNameWhenFree expects, or the planted entry would
    // be in nobody's way.
    const fs::path usual = root.path() / ("varnhold-" + std::to_string(::getuid()));
    GetParam().plant(usual);
    auto dir = files::privateDirectory(std::nullopt, root.path());
    ASSERT_TRUE(dir);
    EXPECT_NE(*dir, usual);
    EXPECT_EQ(dir->parent_path(), root.path());
    // lstat, so that a returned link to a directory fails S_ISDIR and does not pass for its
    // target.
    struct stat st {};
    ASSERT_EQ(::lstat(dir->c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, ::getuid());
    EXPECT_EQ(modeOf(*dir), 0700u);
    // The same one next time, not a new directory per screenshot.
    EXPECT_EQ(files::privateDirectory(std::nullopt, root.path()), dir);
}

INSTANTIATE_TEST_SUITE_P(
    Squatters, PrivateDirectoryFallback,
    ::testing::Values(
        SquatCase{"link_to_elsewhere",
                  [](const fs::path& usual) { fs::create_directory_symlink("/var/tmp", usual); }},
        SquatCase{"plain_file", [](const fs::path& usual) { std::ofstream(usual) << "x"; }},
        SquatCase{"another_users_directory",
                  [](const fs::path& usual) {
                      // The umask trims the mode given to mkdir (0777 under 022 becomes 0755),
                      // hence the chmod after it. ASSERT_EQ returns from this lambda only, which
                      // works because `plant` returns void.
                      ASSERT_EQ(::mkdir(usual.c_str(), 0777), 0);
                      ::chmod(usual.c_str(), 0777);
                      // Only root can give a directory away; others test with a link.
                      if (::getuid() == 0) {
                          ASSERT_EQ(::chown(usual.c_str(), 4242, 4242), 0);
                      } else {
                          // The name must be free again before the link can take it; remove()
                          // succeeds because the directory is still empty.
                          fs::remove(usual);
                          fs::create_directory_symlink("/var/tmp", usual);
                      }
                  }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PrivateDirectory, OursUnderTheUsualNameWhenFree) {
    TempDir root;
    auto dir = files::privateDirectory(std::nullopt, root.path());
    ASSERT_TRUE(dir);
    EXPECT_EQ(*dir, root.path() / ("varnhold-" + std::to_string(::getuid())));
    EXPECT_EQ(modeOf(*dir), 0700u);
}

} // namespace
