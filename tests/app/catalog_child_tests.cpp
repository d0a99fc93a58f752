// The tray's catalog download in a process of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "launcher/catalog_download.h"
#include "support/temp_dir.h"
#include "util/files.h"

namespace {
using namespace varnhold;
namespace vt = varnhold::testing;

// The interpreter line and the execute permission together let the file be started directly, like
// a real program.
std::filesystem::path script(const vt::TempDir& dir, const std::string& body) {
    auto path = dir.write("child.sh", "#!/bin/sh\n" + body);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
}

TEST(CatalogDownloadChild, RunsTheProgramWithTheFetchFlagAndWaits) {
    vt::TempDir dir;
    const auto out = dir.path() / "args";
    // Writes late, so a caller that did not wait would find nothing.
    const auto child = script(dir, "sleep 0.2; printf '%s|' \"$@\" > '" + out.string() + "'\n");
    // The script prints a bar after each argument, so the content checked below proves that the
    // flag was the only one.
    EXPECT_TRUE(launcher::refreshRemoteCatalogInChild(child, nullptr));
    EXPECT_EQ(files::readFile(out), std::string(launcher::kFetchCatalogFlag) + "|");
}

TEST(CatalogDownloadChild, StopEndsAChildThatHangs) {
    vt::TempDir dir;
    // exec replaces the shell, so ending the child ends the sleep itself and leaves no process
    // behind.
    const auto child = script(dir, "exec sleep 60\n");
    platform::StopSignal stop;
    std::thread quit([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        stop.requestStop();
    });
    const auto start = std::chrono::steady_clock::now();
    // A stopped child still counts as true; the next test shows that false is for a program that
    // cannot start.
    EXPECT_TRUE(launcher::refreshRemoteCatalogInChild(child, &stop));
    quit.join();
    // Far below the script's 60 seconds, so only the stop can explain the return.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(CatalogDownloadChild, MissingProgramIsAFailureNotAHang) {
    EXPECT_FALSE(launcher::refreshRemoteCatalogInChild("/nonexistent/varnhold", nullptr));
}

} // namespace
