/*
 * Tests the record that grading leaves behind, and the --watch mode that grades a file again on
 * each save. History tests either grade through the built program or fill the SQLite store
 * directly, then read it back with --history as JSON lines, CSV or a table. Watch tests keep the
 * program running against a scripted service, change the file and read one verdict line per save.
 * The service counts the iterate requests, and that count is what shows whether saves were merged,
 * missed or sent twice. A test reads the first verdict before it touches the file, so that the
 * change falls after the first grade.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <signal.h>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "history/history_store.h"
#include "launcher/history_command.h"
#include "support/fake_eval_server.h"
#include "support/run_process.h"
#include "support/temp_dir.h"

namespace {
namespace fs = std::filesystem;
using varnhold::testing::FakeEvalServer;
using varnhold::testing::PipedProcess;
using varnhold::testing::runProcess;
using varnhold::testing::TempDir;
using Reply = FakeEvalServer::Reply;

// Binary mode keeps \r\n as it is for the CSV comparison. A file that cannot be opened gives an
// empty string, so an absent journal counts as holding nothing.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// No output gives an empty list. A line that is not JSON, an empty one included, makes parse throw
// and fails the test.
std::vector<nlohmann::json> jsonLines(const std::string& out) {
    std::vector<nlohmann::json> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        lines.push_back(nlohmann::json::parse(line));
    return lines;
}

// A service whose every grade completes at once with one flaw fewer each
// iterate: three flaws, then two, one, none.
struct Service {
    // Raised by the server's handler while the test reads it, hence atomic. It stands before the
    // server because the handler uses it: members are destroyed in reverse order, so the server
    // goes first.
    std::atomic<int> iterates{0};
    FakeEvalServer server{[this](const FakeEvalServer::Request& r) {
        if (r.method == "POST" && r.path == "/api/v1/eval/jobs")
            return Reply{200, R"({"job_id":"j1"})"};
        if (r.path == "/api/v1/eval/jobs/j1")
            return Reply{200, R"({"status":"completed","run_id":"r1","result_summary":
                {"band":"route_to_fix","score":0.5,"flaws":[
                 {"severity":"high","criterion":"a","detail":"x"},
                 {"severity":"medium","criterion":"b","detail":"y"},
                 {"severity":"low","criterion":"c","detail":"z"}]}})"};
        if (r.method == "POST" && r.path == "/api/v1/eval/runs/r1/iterate") {
            const int n = ++iterates;
            // Starts as an array so that the third iterate sends [] and not null.
            nlohmann::json flaws = nlohmann::json::array();
            const char* severities[] = {"high", "medium", "low"};
            // Drops flaws from the front: n = 1 leaves b and c, n = 2 leaves c, n = 3 none. The
            // letters repeat the criteria of the first grade, and that is enough for a flaw to
            // count as kept, although no detail is sent here.
            for (int i = n; i < 3; ++i)
                flaws.push_back(
                    {{"severity", severities[i]}, {"criterion", std::string(1, char('a' + i))}});
            nlohmann::json v = {{"band", n >= 3 ? "ship" : "route_to_fix"},
                                {"score", 0.5 + 0.1 * n},
                                {"flaws", flaws}};
            return Reply{200, nlohmann::json{{"iteration", {{"critic_verdict", v}}}}.dump()};
        }
        return Reply{404, R"({"error":"not here"})"};
    }};
};

class HistoryCli : public ::testing::Test {
  protected:
    TempDir home;
    // The default place under HOME, which holds as long as env() gives XDG_DATA_HOME no value.
    fs::path db() const { return home.path() / ".local/share/varnhold/history.sqlite3"; }
    std::map<std::string, std::optional<std::string>> env(const std::string& base) const {
        return {{"HOME", home.path().string()},
                {"XDG_DATA_HOME", std::nullopt},
                {"BRINDO_API_BASE", base},
                {"BRINDO_API_KEY", "test-key"},
                {"BRINDO_POLICY_ID", std::nullopt}};
    }
    // The default address is for commands that need no service, such as --history; a test that
    // grades passes the base of its own server.
    varnhold::testing::ProcessResult run(std::vector<std::string> args,
                                         const std::string& base = "http://127.0.0.1:9") {
        args.insert(args.begin(), VARNHOLD_BINARY);
        return runProcess(args, env(base));
    }
};

// Looking at the history must not create the database as a side effect.
TEST_F(HistoryCli, NoGradesYetPrintsNothingAndCreatesNothing) {
    auto r = run({"--history"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(db()));
}

TEST_F(HistoryCli, AGradeIsRememberedWithoutWhatWasGraded) {
    Service service;
    const std::string secret = "Quarterly plan: move the Lisbon office to Porto by May.";
    auto file = home.write("plan.md", secret + "\n");
    auto g = run({"--grade", file.string()}, service.server.base());
    ASSERT_EQ(g.exitCode, 0) << g.err;

    // A second process reads the record, so it must have reached the disk and not just the memory
    // of the one that graded.
    auto r = run({"--history", "--json"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto lines = jsonLines(r.out);
    ASSERT_EQ(lines.size(), 1u);
    // Grades from the command line are filed under this fixed id, and the document is the bare
    // file name, without its directory.
    EXPECT_EQ(lines[0]["app_id"], "varnhold-cli");
    EXPECT_EQ(lines[0]["document"], "plan.md");
    EXPECT_EQ(lines[0]["modality"], "document");
    EXPECT_EQ(lines[0]["band"], "route_to_fix");
    EXPECT_EQ(lines[0]["score"], 0.5);
    EXPECT_EQ(lines[0]["run_id"], "r1");
    EXPECT_EQ(lines[0]["iteration"], 0);
    EXPECT_EQ(lines[0]["flaws"].size(), 3u);
    EXPECT_EQ(lines[0]["error"], nullptr);

    // Neither the file nor its journal holds the work, or a part of it.
    for (const char* suffix : {"", "-wal"}) {
        // In write-ahead mode SQLite can leave fresh pages in the -wal file, so the main file
        // alone would not prove much. The empty suffix names the database itself.
        const std::string bytes = slurp(db().string() + suffix);
        for (const std::string& piece : {secret, std::string("Lisbon office")})
            EXPECT_EQ(bytes.find(piece), std::string::npos) << suffix << ": " << piece;
    }
}

TEST_F(HistoryCli, FiltersLimitsAndRefusesABadLimit) {
    {
        // The inner block closes the store before the child processes open the same database.
        varnhold::history::Store store(db());
        for (int i = 0; i < 5; ++i) {
            varnhold::history::Record rec;
            // One millisecond apart, so that the order by time is settled.
            rec.timeMs = 1'700'000'000'000 + i;
            rec.appId = i % 2 ? "gedit" : "mousepad";
            rec.appName = rec.appId;
            rec.modality = "text";
            // The score marks the record: odd ones belong to gedit, so its filter must give 0.1
            // and 0.3.
            rec.score = i / 10.0;
            ASSERT_TRUE(store.add(rec));
        }
    }
    struct Case {
        std::vector<std::string> args;
        int exit;
        std::vector<double> scores; // oldest first
    };
    // A limit picks the newest records but prints them oldest first: 2 of 5 gives 0.3, 0.4. An app
    // without records is an empty success, while 0, trailing characters or a missing number are
    // usage errors with nothing on standard output.
    for (const auto& c : std::vector<Case>{{{"--history"}, 0, {0, 0.1, 0.2, 0.3, 0.4}},
                                           {{"--history", "--limit", "2"}, 0, {0.3, 0.4}},
                                           {{"--history", "--app", "gedit"}, 0, {0.1, 0.3}},
                                           {{"--history", "--app", "none"}, 0, {}},
                                           {{"--history", "--limit", "0"}, 2, {}},
                                           {{"--history", "--limit", "2x"}, 2, {}},
                                           {{"--history", "--limit"}, 2, {}}}) {
        auto r = run(c.args);
        EXPECT_EQ(r.exitCode, c.exit) << ::testing::PrintToString(c.args) << r.err;
        std::vector<double> scores;
        for (const auto& line : jsonLines(r.out))
            scores.push_back(line["score"]);
        // Exact comparison works because i / 10.0 and the literals round to the same double, which
        // storage and JSON must then keep.
        EXPECT_EQ(scores, c.scores) << ::testing::PrintToString(c.args);
    }
}

TEST_F(HistoryCli, ExportsCsvWithFormulasDefused) {
    {
        varnhold::history::Store store(db());
        varnhold::history::Record rec;
        rec.timeMs = 1'700'000'000'000;
        rec.appId = "mousepad";
        rec.appName = "Mousepad";
        rec.document = "a,b.md";
        rec.modality = "text";
        rec.score = 0.62;
        // A spreadsheet reads a cell that begins with = as a formula. In the exported cell the
        // severity comes first, so it begins with HIGH.
        rec.flaws = {{"HIGH", "=HYPERLINK(\"x\")", "says \"hi\""}};
        ASSERT_TRUE(store.add(rec));
    }
    const auto out = home.path() / "out.csv";
    auto r = run({"--history", "--csv", out.string()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "");
    // The name is quoted for its comma and the flaws for their quotes, which are doubled inside.
    // Fields never set show their defaults: band unknown, iteration 0, elapsed 0.0, and nothing
    // for the run id and error.
    EXPECT_EQ(slurp(out), "time,app_id,app_name,document,modality,band,score,run_id,iteration,"
                          "flaws,error,elapsed_sec\r\n"
                          "2023-11-14T22:13:20Z,mousepad,Mousepad,\"a,b.md\",text,unknown,0.62,,0,"
                          "\"HIGH =HYPERLINK(\"\"x\"\"): says \"\"hi\"\"\",,0.0\r\n");
    // A file that cannot be written is a failure, 1; a --csv without its path is a usage error, 2.
    EXPECT_EQ(run({"--history", "--csv", (home.path() / "no/such/dir/x.csv").string()}).exitCode,
              1);
    EXPECT_EQ(run({"--history", "--csv"}).exitCode, 2);
}

TEST_F(HistoryCli, ATableAtATerminal) {
    {
        varnhold::history::Store store(db());
        varnhold::history::Record rec;
        rec.timeMs = 1'700'000'000'000;
        rec.appId = "mousepad";
        rec.appName = "Mousepad";
        rec.document = "notes.md";
        rec.modality = "text";
        rec.band = varnhold::eval::Band::route_to_fix;
        // Exactly 62.5 percent, since 0.625 has an exact binary form. The row must show 63, so the
        // half is rounded up; rounding to even would give 62.
        rec.score = 0.625;
        rec.flaws = {{"HIGH", "a", ""}, {"LOW", "b", ""}};
        ASSERT_TRUE(store.add(rec));
        // The second record reuses the first, time included, and the rows must still come out in
        // the order they were added.
        rec.document.reset();
        rec.error = "could not reach the eval API";
        rec.score.reset();
        ASSERT_TRUE(store.add(rec));
    }
    // Called in this process because a child's output goes to a pipe; the last argument says that
    // it is a terminal.
    std::ostringstream out, err;
    ASSERT_EQ(
        varnhold::launcher::runHistoryCommand({"varnhold", "--history"}, {db(), out, err, true}),
        0);
    std::istringstream lines(out.str());
    std::vector<std::string> rows;
    for (std::string l; std::getline(lines, l);)
        rows.push_back(l);
    ASSERT_EQ(rows.size(), 3u) << out.str();
    EXPECT_TRUE(rows[0].starts_with("TIME")) << rows[0];
    // Columns line up: each row's band starts where the heading's does.
    const auto band = rows[0].find("BAND");
    // The expected word has 12 characters. Without a BAND heading, find gives npos and substr
    // throws, so the test still fails.
    EXPECT_EQ(rows[1].substr(band, 12), "route_to_fix");
    EXPECT_NE(rows[1].find("notes.md"), std::string::npos);
    EXPECT_NE(rows[1].find(" 63 "), std::string::npos) << rows[1]; // the panel's percentage
    EXPECT_NE(rows[2].find("error: could not reach the eval API"), std::string::npos);

    // --json wins over the terminal: the records come out as JSON lines, not as the table.
    std::ostringstream json;
    ASSERT_EQ(varnhold::launcher::runHistoryCommand({"varnhold", "--history", "--json"},
                                                    {db(), json, err, true}),
              0);
    EXPECT_EQ(jsonLines(json.str()).size(), 2u);
    // At a terminal a missing database is reported with a sentence, where a pipe gets no output at
    // all.
    std::ostringstream none;
    ASSERT_EQ(varnhold::launcher::runHistoryCommand(
                  {"varnhold", "--history"}, {home.path() / "nothing.sqlite3", none, err, true}),
              0);
    EXPECT_EQ(none.str(), "No grades yet.\n");
}

// Writes `content` the way an editor saves: to a new file renamed over the old one.
void saveAtomically(const fs::path& file, const std::string& content) {
    // The temporary file is in the same directory because a rename cannot cross file systems.
    const auto tmp = file.parent_path() / (".~" + file.filename().string());
    // The unnamed stream is closed at the end of this statement, so the content is complete before
    // the rename puts it in place.
    std::ofstream(tmp, std::ios::binary) << content;
    fs::rename(tmp, file);
}

// Polls until `count` requests of the iterate kind arrived or the deadline passes.
bool waitForIterates(Service& s, int count, std::chrono::seconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
        if (s.iterates.load() >= count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One more look, for a request that came during the last sleep.
    return s.iterates.load() >= count;
}

class WatchCli : public HistoryCli {
  protected:
    // PipedProcess takes plain strings, so variables without a value are left out of the map.
    // Callers declare the process after the service, so it is destroyed while the server still
    // exists.
    std::unique_ptr<PipedProcess> watch(const Service& s, const fs::path& file) {
        std::map<std::string, std::string> e;
        for (const auto& [k, v] : env(s.server.base()))
            if (v) e[k] = *v;
        e["LANGUAGE"] = "en";
        return std::make_unique<PipedProcess>(
            std::vector<std::string>{VARNHOLD_BINARY, "--grade", file.string(), "--watch"}, e);
    }
    static bool exitsWithin(PipedProcess& p, std::chrono::seconds d) {
        const auto end = std::chrono::steady_clock::now() + d;
        while (std::chrono::steady_clock::now() < end) {
            if (p.exited()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return p.exited();
    }
};

TEST_F(WatchCli, EachSaveIteratesAndCtrlCEndsCleanly) {
    Service service;
    auto file = home.write("essay.md", "draft 0\n");
    auto p = watch(service, file);
    auto first = nlohmann::json::parse(p->line(20));
    EXPECT_EQ(first["run_id"], "r1");
    EXPECT_EQ(first["change"], nullptr);

    // From three flaws to two is one fixed and two kept, and a score going from 0.5 to 0.6 is a
    // delta of 10, in hundredths.
    const std::vector<nlohmann::json> changes = {
        {{"fixed", 1}, {"kept", 2}, {"new", 0}, {"score_delta", 10}},
        {{"fixed", 1}, {"kept", 1}, {"new", 0}, {"score_delta", 10}},
        {{"fixed", 1}, {"kept", 0}, {"new", 0}, {"score_delta", 10}}};
    for (int save = 1; save <= 3; ++save) {
        // Saves 1 and 3 replace the file by a rename, save 2 writes into it. After save 1 the name
        // belongs to a new file, so a watch tied to the original one would miss save 2.
        if (save == 2)
            std::ofstream(file, std::ios::binary | std::ios::trunc) << "draft " << save << "\n";
        else
            saveAtomically(file, "draft " + std::to_string(save) + "\n");
        // Waits for the verdict before the next save; two quick saves would merge into one
        // iterate.
        const std::string text = p->line(20);
        ASSERT_FALSE(text.empty()) << "no verdict after save " << save;
        auto line = nlohmann::json::parse(text);
        EXPECT_EQ(line["change"], changes[save - 1]) << save;
    }
    EXPECT_EQ(service.iterates.load(), 3);
    // What was sent on each save is the file as it was then.
    auto reqs = service.server.requests();
    EXPECT_EQ(nlohmann::json::parse(reqs.back().body)["new_artifact_parts"][0]["text"],
              "draft 3\n");

    ::kill(p->pid(), SIGINT);
    // Must hold before the exit status is read. Ctrl-C is the normal way to end a watch, so the
    // status is 0.
    ASSERT_TRUE(exitsWithin(*p, std::chrono::seconds(10)));
    EXPECT_EQ(p->exitCode(), 0);
}

TEST_F(WatchCli, ABurstOfWritesIsOneIterate) {
    Service service;
    auto file = home.write("notes.txt", "v0\n");
    auto p = watch(service, file);
    ASSERT_FALSE(p->line(20).empty());
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        // Twenty flushed writes some 10 ms apart, far less than the 500 ms of quiet that start an
        // iterate, and the rename follows at once. All of it has to count as one change.
        for (int i = 0; i < 20; ++i) {
            out << "line " << i << "\n" << std::flush;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    saveAtomically(file, "final\n");
    ASSERT_TRUE(waitForIterates(service, 1, std::chrono::seconds(20)));
    ASSERT_FALSE(p->line(20).empty());
    // Another verdict would need another quiet 500 ms after a write: there was none.
    EXPECT_EQ(p->line(1.5), "");
    EXPECT_EQ(service.iterates.load(), 1);
    EXPECT_EQ(nlohmann::json::parse(
                  service.server.requests().back().body)["new_artifact_parts"][0]["text"],
              "final\n");
}

TEST_F(WatchCli, RemovingTheFileEndsWithFailure) {
    Service service;
    auto file = home.write("gone.md", "text\n");
    auto p = watch(service, file);
    ASSERT_FALSE(p->line(20).empty());
    // Nothing takes the file's place, unlike in a save by rename, so the watch has to give up:
    // status 1, and no iterate for a file that is gone.
    fs::remove(file);
    ASSERT_TRUE(exitsWithin(*p, std::chrono::seconds(10)));
    EXPECT_EQ(p->exitCode(), 1);
    EXPECT_EQ(service.iterates.load(), 0);
}

} // namespace
