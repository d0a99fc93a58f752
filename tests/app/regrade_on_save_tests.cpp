/*
 * Checks how the edited document is found from a process, how saves of that document start grades,
 * and how past grades are listed. The process tests build a small imitation of /proc in a
 * temporary directory and pass its path in. The save tests write real files while a Rig records
 * what the hooks are told, so no grading takes place. Because saves are noticed through the event
 * loop, these tests must keep it running with spinUntil or spinFor between acting and checking.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QTreeWidget>

#include "app/history_window.h"
#include "app/regrade_on_save.h"
#include "support/offscreen_app.h"
#include "support/temp_dir.h"
#include "view/trend_view.h"

namespace {
using namespace varnhold;
namespace fs = std::filesystem;
namespace vt = varnhold::testing;
using app::RegradeOnSave;

// Runs the event loop until `done` or `ms` pass; whether it held.
bool spinUntil(const std::function<bool()>& done, int ms = 5000) {
    QElapsedTimer t;
    t.start();
    // The condition is tested before any events run, so one that already holds returns at once.
    while (!done() && t.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Asked once more, so that a condition met in the last pass before the time limit still
    // counts.
    return done();
}

// Runs the event loop for `ms` whatever happens.
void spinFor(int ms) {
    spinUntil([] { return false; }, ms);
}

void saveAtomically(const fs::path& file, const std::string& content) {
    // The temporary file sits beside the target, here ".~notes.md", so the rename stays on one
    // filesystem and replaces the target in one step. The unnamed stream closes at the end of its
    // statement, so the content is written out before the rename.
    const auto tmp = file.parent_path() / (".~" + file.filename().string());
    std::ofstream(tmp, std::ios::binary) << content;
    fs::rename(tmp, file);
}

// The hooks capture this Rig's address, so it must stay where it was built. regrade is declared
// last and so destroyed first, while the flags and the directory still exist.
struct Rig {
    vt::TempDir dir;
    fs::path file = dir.write("notes.md", "v0\n");
    bool busy = false;
    bool alive = true;
    int starts = 0;
    std::optional<RegradeOnSave::Stop> stopped;
    std::unique_ptr<RegradeOnSave> regrade;

    explicit Rig(std::chrono::milliseconds idle = RegradeOnSave::kIdleLimit) {
        vt::offscreenApp();
        regrade = std::make_unique<RegradeOnSave>(
            file,
            RegradeOnSave::Hooks{[this] { return busy; }, [this](const fs::path&) { ++starts; },
                                 [this] { return alive; },
                                 [this](RegradeOnSave::Stop why) { stopped = why; }},
            idle, std::chrono::milliseconds(50));
    }
};

TEST(DocumentOfProcess, TheLastArgumentThatIsAFile) {
    vt::TempDir dir;
    const auto notes = dir.write("notes.md", "x");
    dir.write("sub/plan.txt", "y");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::optional<fs::path> expected;
    };
    // Relative names are resolved against the directory passed in: "sub/plan.txt" becomes the full
    // path under dir. The first argument is the program itself and does not count, even when it
    // names an existing file.
    for (const auto& c : std::vector<Case>{
             {"absolute", {"mousepad", notes.string()}, notes},
             {"relative to its directory", {"gedit", "sub/plan.txt"}, dir.path() / "sub/plan.txt"},
             {"options skipped", {"kate", notes.string(), "--line", "-n"}, notes},
             {"last file wins",
              {"ed", notes.string(), "sub/plan.txt"},
              dir.path() / "sub/plan.txt"},
             {"a directory is no document", {"nautilus", dir.path().string()}, std::nullopt},
             {"the program is no document", {notes.string()}, std::nullopt},
             {"nothing open", {"mousepad"}, std::nullopt}})
        EXPECT_EQ(app::documentFromCommandLine(c.args, dir.path()), c.expected) << c.name;
}

TEST(DocumentOfProcess, ReadsTheCommandLineAndDirectoryFromProc) {
    vt::TempDir proc;
    vt::TempDir work;
    const auto doc = work.write("essay.txt", "x");
    // The length is given because a plain literal would end at the first NUL: 8 letters, a NUL, 9
    // letters and a NUL make 19 bytes.
    proc.write("42/cmdline", std::string("mousepad\0essay.txt\0", 19));
    fs::create_directory_symlink(work.path(), proc.path() / "42/cwd");
    EXPECT_EQ(app::documentOfProcess(42, proc.path()), doc);
    EXPECT_EQ(app::documentOfProcess(43, proc.path()), std::nullopt);
    EXPECT_EQ(app::documentOfProcess(0, proc.path()), std::nullopt);
}

TEST(DocumentOfProcess, AZombieNoLongerRuns) {
    vt::TempDir proc;
    struct Case {
        const char* stat;
        bool runs;
    };
    // The name in parentheses may itself hold a parenthesis, so the state letter has to be looked
    // for after the last one. In "7 (my ) editor) R 1 7" that gives R.
    for (const auto& c : std::vector<Case>{{"7 (mousepad) S 1 7", true},
                                           {"7 (my ) editor) R 1 7", true},
                                           {"7 (mousepad) Z 1 7", false},
                                           {"7 (mousepad) X 1 7", false}}) {
        proc.write("7/stat", c.stat);
        EXPECT_EQ(app::processRuns(7, proc.path()), c.runs) << c.stat;
    }
    EXPECT_FALSE(app::processRuns(8, proc.path()));
    EXPECT_TRUE(app::processRuns(::getpid()));
}

TEST(RegradeOnSave, EachSaveStartsOneGrade) {
    Rig r;
    saveAtomically(r.file, "v1\n");
    // Waiting for the first grade keeps the next write from being merged with this one as a burst.
    ASSERT_TRUE(spinUntil([&] { return r.starts == 1; }));
    // In place this time, as many editors write.
    std::ofstream(r.file, std::ios::binary | std::ios::trunc) << "v2 longer\n";
    ASSERT_TRUE(spinUntil([&] { return r.starts == 2; }));
    // Another file of the directory is no save of ours.
    r.dir.write("other.md", "z");
    // That no grade starts can only be shown by giving one time to appear.
    spinFor(800);
    EXPECT_EQ(r.starts, 2);
}

TEST(RegradeOnSave, ABurstIsOneSave) {
    Rig r;
    {
        std::ofstream out(r.file, std::ios::binary | std::ios::trunc);
        // Each line is flushed, so the file really changes 15 times, about 20 ms apart.
        for (int i = 0; i < 15; ++i) {
            out << "line " << i << "\n" << std::flush;
            spinFor(20);
        }
    }
    ASSERT_TRUE(spinUntil([&] { return r.starts == 1; }));
    spinFor(800);
    EXPECT_EQ(r.starts, 1);
}

TEST(RegradeOnSave, SavesDuringAGradeQueueOneMore) {
    Rig r;
    r.busy = true;
    saveAtomically(r.file, "v1\n");
    ASSERT_TRUE(spinUntil([&] { return r.regrade->queued(); }));
    saveAtomically(r.file, "v2 again\n");
    spinFor(800);
    EXPECT_EQ(r.starts, 0);
    r.busy = false;
    // No events run before the next check, so the queued grade has to start within this call.
    r.regrade->flowEnded();
    EXPECT_EQ(r.starts, 1);
    r.regrade->flowEnded(); // nothing more was queued
    EXPECT_EQ(r.starts, 1);
}

TEST(RegradeOnSave, Stops) {
    struct Case {
        const char* name;
        std::function<void(Rig&)> act;
        RegradeOnSave::Stop why;
    };
    for (const auto& c : std::vector<Case>{
             {"turned off", [](Rig& r) { r.regrade->turnOff(); }, RegradeOnSave::Stop::turnedOff},
             {"the editor closed", [](Rig& r) { r.alive = false; }, RegradeOnSave::Stop::appClosed},
             {"the file went", [](Rig& r) { fs::remove(r.file); },
              RegradeOnSave::Stop::fileGone}}) {
        // Each case needs a fresh Rig, since its object ends up stopped.
        Rig r;
        c.act(r);
        ASSERT_TRUE(spinUntil([&] { return r.stopped.has_value(); })) << c.name;
        EXPECT_EQ(*r.stopped, c.why) << c.name;
        EXPECT_FALSE(r.regrade->active());
        // For the removed file this also creates the path again, which must not revive the
        // watching.
        saveAtomically(r.dir.path() / "notes.md", "after\n");
        spinFor(700);
        EXPECT_EQ(r.starts, 0) << c.name;
    }
}

TEST(RegradeOnSave, StopsAfterTheIdleLimitWithoutASave) {
    Rig r(std::chrono::milliseconds(2000));
    spinFor(1000);
    saveAtomically(r.file, "v1\n"); // a save puts the limit off again
    ASSERT_TRUE(spinUntil([&] { return r.starts == 1; }));
    // With a limit of 2000 ms and a save near 1000, this wait ends just after 2000, while the
    // renewed limit falls near 3000.
    spinFor(1000); // past the first limit
    EXPECT_FALSE(r.stopped);
    ASSERT_TRUE(spinUntil([&] { return r.stopped.has_value(); }));
    EXPECT_EQ(*r.stopped, RegradeOnSave::Stop::idle);
}

TEST(HistoryWindow, ListsTheRowsAndTheTrendOfThePickedDocument) {
    vt::offscreenApp();
    std::vector<history::Record> rows;
    for (int i = 0; i < 4; ++i) {
        history::Record r;
        // Times fall by a minute per row, so the rows go in newest first.
        r.timeMs = 1'700'000'000'000 - i * 60'000;
        r.appId = "mousepad";
        r.appName = "Mousepad";
        r.document = i % 2 ? "a.md" : "b.md";
        r.band = eval::Band::route_to_fix;
        r.score = 0.5 + i / 10.0;
        rows.push_back(r);
    }
    app::HistoryWindow w;
    w.show(rows, std::nullopt);
    ASSERT_EQ(w.list()->topLevelItemCount(), 4);
    EXPECT_EQ(w.list()->topLevelItem(0)->text(2), "b.md");
    EXPECT_EQ(w.list()->topLevelItem(0)->text(4), "50");
    auto* trend = w.findChild<view::TrendView*>("trend");
    ASSERT_TRUE(trend);
    // Nothing was picked by hand, so the trend follows the first row's document, b.md. Its rows
    // are 0 and 2, with scores 0.5 and 0.7, read from oldest to newest as 70, 50.
    EXPECT_EQ(trend->accessibleName().toStdString(), "Score over the last 2 grades: 70, 50");

    // An error clears the earlier rows, and the label shows a general message instead of the
    // error's own text.
    w.show({}, std::string("locked"));
    EXPECT_EQ(w.list()->topLevelItemCount(), 0);
    auto* empty = w.findChild<QLabel*>("historyEmpty");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->text().toStdString(), "history unavailable");
}

} // namespace
