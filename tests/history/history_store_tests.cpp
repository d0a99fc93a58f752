/*
 * Exercises the verdict history against real SQLite files in temporary directories: creating,
 * filtering, numbering, upgrading and recovering the store, then two path and title helpers, and
 * last the recorder built on top of it. Records mostly come from one shared sample and are read
 * back through the store. A second, raw SQLite connection steps in where a file has to be
 * prepared, locked or inspected from outside. The recorder is driven both by a direct call and
 * through two task runners, which here are plain queues run by hand.
 */
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include "history/history_store.h"
#include "history/recorder.h"
#include "support/temp_dir.h"

namespace varnhold::history {
namespace {

namespace fs = std::filesystem;
using eval::Band;
using eval::Flaw;

// Binary mode keeps the bytes as they are, so the result can be compared exactly with what was
// written. A file that cannot be opened yields an empty string.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Reads the schema number over its own read-only connection, so the answer comes from the file and
// not from a Store, and a missing file is not created. The result stays -1 when the query gives no
// row.
int userVersion(const fs::path& file) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &st, nullptr);
    int v = -1;
    if (sqlite3_step(st) == SQLITE_ROW) v = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
    sqlite3_close(db);
    return v;
}

Record sample(std::string appId = "mousepad", std::optional<std::string> doc = "notes.md") {
    Record r;
    // The same for all samples, so tests that expect the newest row first rely on the order of
    // adding, not on this time.
    r.timeMs = 1'760'000'000'000;
    r.appId = std::move(appId);
    r.appName = "Mousepad";
    r.document = std::move(doc);
    r.modality = "text";
    r.band = Band::route_to_fix;
    r.score = 0.62;
    r.runId = "run-1";
    r.flaws = {{"HIGH", "clarity", "The second paragraph contradicts the first."},
               {"LOW", "tone", ""}};
    r.elapsedSec = 12.5;
    return r;
}

TEST(HistoryStore, NewFileIsPrivateWalAtTheCurrentVersion) {
    testing::TempDir dir;
    const auto file = dir.path() / "data" / "varnhold" / "history.sqlite3";
    Store store(file);
    ASSERT_TRUE(store.open()) << store.lastError();
    EXPECT_EQ(userVersion(file), Store::kSchemaVersion);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type bits; what remains must be read and write for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The store must still be open for the next check, because SQLite normally deletes the -wal
    // file when the last connection closes.
    ASSERT_TRUE(store.add(sample()));
    EXPECT_TRUE(fs::exists(file.string() + "-wal")); // the journal is a write-ahead log
}

TEST(HistoryStore, AReadMakesNoFile) {
    testing::TempDir dir;
    const auto file = dir.path() / "varnhold" / "history.sqlite3";
    Store store(file);
    auto rows = store.latest("", std::nullopt, 5);
    // The outer result says whether the read worked, the inner one whether it found something. A
    // missing file therefore counts as a successful read of nothing, here and for the run below.
    ASSERT_TRUE(rows);
    EXPECT_TRUE(rows->empty());
    auto run = store.lastOfRun("r");
    ASSERT_TRUE(run);
    EXPECT_FALSE(*run);
    EXPECT_FALSE(fs::exists(file.parent_path()));
}

TEST(HistoryStore, RowsComeBackAsStoredNewestFirst) {
    testing::TempDir dir;
    Store store(dir.path() / "h.sqlite3");
    Record first = sample();
    Record failed = sample();
    // The failed record has no score, run or document. These must come back absent, not as zero or
    // empty text, for the whole-record comparison to hold.
    failed.band = Band::unknown;
    failed.score.reset();
    failed.flaws.clear();
    failed.runId.reset();
    failed.document.reset();
    failed.error = "could not reach the eval API";
    const auto a = store.add(first);
    const auto b = store.add(failed);
    ASSERT_TRUE(a && b) << store.lastError();
    // The store hands out the ids, so they are copied in before the records are compared as a
    // whole.
    first.id = *a;
    failed.id = *b;
    auto all = store.latest("", std::nullopt, 10);
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 2u);
    EXPECT_EQ((*all)[0], failed);
    EXPECT_EQ((*all)[1], first);
}

TEST(HistoryStore, FiltersByAppAndDocument) {
    testing::TempDir dir;
    Store store(dir.path() / "h.sqlite3");
    for (const auto& [app, doc] :
         std::vector<std::pair<std::string, std::optional<std::string>>>{{"mousepad", "a.md"},
                                                                         {"mousepad", "b.md"},
                                                                         {"gedit", "a.md"},
                                                                         {"mousepad", std::nullopt},
                                                                         {"mousepad", "a.md"}})
        ASSERT_TRUE(store.add(sample(app, doc)));
    struct Case {
        std::string app;
        std::optional<std::string> doc;
        int limit;
        std::size_t rows;
    };
    // An empty app name matches all apps and a null document matches all documents. Of the five
    // rows four belong to mousepad, two of them for a.md; a limit of 3 cuts the four down to
    // three.
    for (const auto& c : std::vector<Case>{{"mousepad", "a.md", 10, 2},
                                           {"mousepad", std::nullopt, 10, 4},
                                           {"mousepad", "", 10, 1}, // the rows without a document
                                           {"mousepad", std::nullopt, 3, 3},
                                           {"", std::nullopt, 10, 5},
                                           {"nobody", std::nullopt, 10, 0}}) {
        auto rows = store.latest(c.app, c.doc, c.limit);
        ASSERT_TRUE(rows);
        EXPECT_EQ(rows->size(), c.rows) << c.app << " " << c.doc.value_or("(any)");
    }
}

TEST(HistoryStore, IteratesOfARunAreNumbered) {
    testing::TempDir dir;
    Store store(dir.path() / "h.sqlite3");
    Record grade = sample();
    Record again = sample();
    // The test sets only this flag; the number itself is worked out by the store from the rows it
    // already has for the run.
    again.iterate = true;
    Record other = sample();
    other.runId = "run-2";
    other.iterate = true; // an iterate of a run we never saw begin
    ASSERT_TRUE(store.add(grade));
    ASSERT_TRUE(store.add(again));
    ASSERT_TRUE(store.add(again));
    ASSERT_TRUE(store.add(other));
    auto rows = store.latest("", std::nullopt, 10);
    ASSERT_TRUE(rows);
    std::vector<int> iterations;
    for (const auto& r : *rows)
        iterations.push_back(r.iteration);
    // Newest first: the lone iterate of run-2 gets 1 although its run has no earlier row, then
    // come the second and first iterates of run-1, and the grade itself is 0.
    EXPECT_EQ(iterations, (std::vector<int>{1, 2, 1, 0}));
}

TEST(HistoryStore, MigratesAFileOfTheFirstVersion) {
    testing::TempDir dir;
    const auto file = dir.path() / "h.sqlite3";
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
        std::string error;
        // Stopping at version 1 gives a real old file to upgrade, built by the same migration
        // steps the store uses.
        ASSERT_TRUE(Store::migrate(db, 1, error)) << error;
        // Written in plain SQL because Store would upgrade the file first. Flaws are stored as a
        // JSON array in one column, and no elapsed time is given, which is why it reads back as 0
        // below.
        ASSERT_EQ(sqlite3_exec(db,
                               "INSERT INTO verdicts (time_ms, app_id, app_name, document, "
                               "modality, band, score, run_id, iteration, flaws) VALUES (5, "
                               "'gedit', 'gedit', 'x.txt', 'text', 'ship', 0.9, 'r', 0, "
                               "'[{\"severity\":\"LOW\",\"criterion\":\"c\",\"detail\":\"d\"}]')",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    // Makes sure the file is still old, so that the version check after opening proves an upgrade
    // took place.
    ASSERT_EQ(userVersion(file), 1);
    Store store(file);
    ASSERT_TRUE(store.open()) << store.lastError();
    EXPECT_EQ(userVersion(file), Store::kSchemaVersion);
    auto rows = store.latest("gedit", "x.txt", 5);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].band, Band::ship);
    EXPECT_EQ((*rows)[0].flaws, (std::vector<Flaw>{{"LOW", "c", "d"}}));
    EXPECT_EQ((*rows)[0].elapsedSec, 0);
    EXPECT_TRUE(store.add(sample()));
}

TEST(HistoryStore, LeavesAFileOfANewerVersionAlone) {
    testing::TempDir dir;
    const auto file = dir.path() / "h.sqlite3";
    {
        sqlite3* db = nullptr;
        sqlite3_open(file.c_str(), &db);
        sqlite3_exec(db, "PRAGMA user_version = 99", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    Store store(file);
    // A newer schema is refused, not treated as damage: the add fails with a message, nothing is
    // moved aside, and the version in the file stays 99.
    EXPECT_FALSE(store.add(sample()));
    EXPECT_NE(store.lastError().find("newer"), std::string::npos) << store.lastError();
    EXPECT_TRUE(store.movedAside().empty());
    EXPECT_EQ(userVersion(file), 99);
}

TEST(HistoryStore, MovesADamagedFileAsideAndStartsANewOne) {
    testing::TempDir dir;
    const std::string junk(8192, 'x');
    // The second content begins with SQLite's 16-byte magic, 15 characters and a zero byte, so it
    // passes for a database until the rest of the header is read. The zero is added as a separate
    // char because a C string would end there.
    for (const std::string& content :
         {junk, std::string("SQLite format 3") + '\0' + junk}) { // garbage; a broken header
        const auto file = dir.write("h.sqlite3", content);
        Store store(file);
        ASSERT_TRUE(store.add(sample())) << store.lastError();
        ASSERT_FALSE(store.movedAside().empty());
        // The old bytes must survive unchanged, as the moved file is the only copy left of them.
        EXPECT_EQ(slurp(store.movedAside()), content);
        auto rows = store.latest("", std::nullopt, 5);
        ASSERT_TRUE(rows);
        EXPECT_EQ(rows->size(), 1u);
        // Both rounds use the same directory and file name, so the first round's copy is cleared
        // before the second.
        fs::remove(store.movedAside());
    }
}

TEST(HistoryStore, ALockedFileFailsQuicklyAndIsKept) {
    testing::TempDir dir;
    const auto file = dir.path() / "h.sqlite3";
    {
        // The inner scope closes this store, so that it holds no lock when the other connection
        // asks for one.
        Store first(file);
        ASSERT_TRUE(first.add(sample()));
    }
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &other), SQLITE_OK);
    // Holds the write lock until the rollback below, as another process in the middle of a write
    // would.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

    Store store(file);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(store.add(sample()));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // A busy file must not be taken for a damaged one; moving it aside would hide good history
    // behind an empty file.
    EXPECT_TRUE(store.movedAside().empty());

    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    // The same Store object has to recover once the lock is gone. Two rows in the end, the first
    // store's and this one, show that the failed add left nothing behind.
    EXPECT_TRUE(store.add(sample())) << store.lastError();
    auto rows = store.latest("", std::nullopt, 5);
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->size(), 2u);
}

TEST(HistoryStore, UnwritablePlaceIsReportedNotThrown) {
    testing::TempDir dir;
    // A plain file in the middle of the path makes creating the directories fail even for root,
    // whom permission bits would not stop.
    dir.write("blocker", "a file where the directory should be");
    Store store(dir.path() / "blocker" / "varnhold" / "history.sqlite3");
    EXPECT_FALSE(store.add(sample()));
    EXPECT_FALSE(store.lastError().empty());
}

TEST(HistoryStore, RemoveFilesTakesTheJournalsToo) {
    testing::TempDir dir;
    const auto file = dir.path() / "h.sqlite3";
    {
        Store store(file);
        ASSERT_TRUE(store.add(sample()));
        ASSERT_TRUE(fs::exists(file.string() + "-wal"));
        // Called while the store is still open; POSIX systems allow removing a file that is in
        // use.
        EXPECT_TRUE(removeFiles(file));
    }
    removeFiles(file); // the connection's close may leave its files again
    for (const char* suffix : {"", "-wal", "-shm"})
        EXPECT_FALSE(fs::exists(file.string() + suffix)) << suffix;
}

// Both values are passed in as arguments, so the test does not depend on the environment it runs
// in. A null stands for an unset variable, and a relative path is treated the same way.
TEST(HistoryPaths, DataHomeOrItsFallback) {
    struct Case {
        const char* name;
        const char* xdg;
        fs::path expected;
    };
    for (const auto& c : std::vector<Case>{
             {"set", "/data", "/data/varnhold/history.sqlite3"},
             {"unset", nullptr, "/home/u/.local/share/varnhold/history.sqlite3"},
             {"relative is ignored", "rel", "/home/u/.local/share/varnhold/history.sqlite3"}})
        EXPECT_EQ(defaultPath(c.xdg, "/home/u"), c.expected) << c.name;
}

// Markers for unsaved changes in front of the name are dropped and a full path is cut to its last
// part. A title without a file name gives null; a dot alone is not enough, as "v1.2 beta" and
// ".bashrc" show.
TEST(HistoryPaths, DocumentFromTitle) {
    struct Case {
        const char* title;
        std::optional<std::string> doc;
    };
    for (const auto& c :
         std::vector<Case>{{"notes.md - Mousepad", "notes.md"},
                           {"*notes.md - Mousepad", "notes.md"},
                           {"report.odt \u2014 LibreOffice Writer", "report.odt"},
                           {"\u25CF main.cpp - src - Visual Studio Code", "main.cpp"},
                           {"/home/u/plan.txt - gedit", "plan.txt"},
                           {"Untitled 1 - Mousepad", std::nullopt},
                           {"Inbox - Thunderbird", std::nullopt},
                           {"", std::nullopt},
                           {"v1.2 beta - Player", std::nullopt},
                           {".bashrc - Mousepad", std::nullopt}})
        EXPECT_EQ(documentFromTitle(c.title), c.doc) << c.title;
}

TEST(HistoryRecorder, ComparesWithTheRunOrTheDocumentBefore) {
    testing::TempDir dir;
    Store store(dir.path() / "h.sqlite3");
    Record first = sample();
    auto out = Recorder::recordNow(store, first);
    ASSERT_TRUE(out.stored);
    // The record has just been stored itself, so this also shows that it is not compared with its
    // own row.
    EXPECT_FALSE(out.change); // nothing before it
    EXPECT_EQ(out.trend.size(), 1u);

    Record next = sample();
    next.iterate = true;
    next.score = 0.71;
    next.flaws = {{"LOW", "tone", "Still a little stiff."}, {"MEDIUM", "structure", "x"}};
    out = Recorder::recordNow(store, next);
    ASSERT_TRUE(out.change);
    // HIGH clarity is gone, LOW tone is kept despite its new detail, MEDIUM structure is new, and
    // 62 to 71 percent is +9.
    EXPECT_EQ(*out.change, (Change{1, 1, 1, 9}));
    EXPECT_EQ(out.trend.size(), 2u);

    // A new grade (another run) of the same document compares with its last verdict.
    Record regrade = sample();
    regrade.runId = "run-9";
    regrade.flaws = {{"LOW", "tone", ""}};
    regrade.score = 0.71;
    out = Recorder::recordNow(store, regrade);
    ASSERT_TRUE(out.change);
    // The difference of 0 shows that the latest verdict was used, at 0.71; against the first one,
    // at 0.62, it would have been 9.
    EXPECT_EQ(*out.change, (Change{1, 1, 0, 0}));

    // Without a document name nothing says it is the same work.
    out = Recorder::recordNow(store, sample("mousepad", std::nullopt));
    // This sample carries run-1, which is already stored, but it is not an iterate, so the shared
    // run id alone leads to no comparison.
    EXPECT_FALSE(out.change);
}

TEST(HistoryRecorder, AnswersOnTheMainRunnerAndDropsAnswersAfterItGoes) {
    testing::TempDir dir;
    // Tasks are collected here and run by hand, which fixes the order of steps without threads.
    // The queues are not emptied, so the second request's tasks sit at index 1.
    std::vector<std::function<void()>> off, main;
    auto recorder = std::make_unique<Recorder>(
        dir.path() / "h.sqlite3", [&](std::function<void()> t) { off.push_back(std::move(t)); },
        [&](std::function<void()> t) { main.push_back(std::move(t)); });
    std::optional<Recorder::Outcome> got;
    recorder->record(sample(), [&](const Recorder::Outcome& o) { got = o; });
    EXPECT_TRUE(main.empty()); // nothing on the caller's thread
    ASSERT_EQ(off.size(), 1u);
    off[0]();
    ASSERT_EQ(main.size(), 1u);
    // The background task has only queued its answer; the callback must wait until the main runner
    // runs it.
    EXPECT_FALSE(got);
    main[0]();
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->stored);

    // Cleared so that the outcome of the first request cannot be mistaken for an answer to the
    // second.
    got.reset();
    recorder->trend("mousepad", "notes.md", [&](const Recorder::Outcome& o) { got = o; });
    off[1]();
    // The recorder goes away after the background work is done but before its answer is delivered.
    // The queued task must still be able to run, without touching the destroyed recorder or
    // calling the callback.
    recorder.reset();
    main[1]();
    EXPECT_FALSE(got);
}

} // namespace
} // namespace varnhold::history
