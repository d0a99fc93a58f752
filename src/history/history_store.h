#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "eval/verdict.h"

struct sqlite3;

// The verdicts of past grades, kept in one SQLite file. What was graded (the
// text, the picture) is never stored: only what the service said about it.
namespace varnhold::history {

struct Record {
    std::int64_t id = 0;     // assigned by the store
    std::int64_t timeMs = 0; // Unix time, milliseconds
    std::string appId;
    std::string appName;
    std::optional<std::string> document; // the file the work is in, when known
    std::string modality;
    eval::Band band = eval::Band::unknown;
    std::optional<double> score; // 0..1, as the service sends it
    std::optional<std::string> runId;
    bool iterate = false;
    int iteration = 0; // 0 for a first grade; one more for each iterate of the run
    std::vector<eval::Flaw> flaws;
    std::optional<std::string> error; // the failure text of a failed grade
    double elapsedSec = 0;
    friend bool operator==(const Record&, const Record&) = default;
};

// The row for a verdict, without its id, time and iteration (the store and
// the caller fill those in).
Record recordFor(const eval::Verdict& verdict);

// $XDG_DATA_HOME/varnhold/history.sqlite3, else ~/.local/share/varnhold/….
std::filesystem::path defaultPath(const char* xdgDataHome, const std::filesystem::path& home);

// The part of a window title that names a file ("notes.md — Mousepad" gives
// "notes.md"); nullopt when the title names none.
std::optional<std::string> documentFromTitle(const std::string& title);

// One connection, used by one thread at a time. Every call reports failure as
// a value and never waits long: a locked file gives up after a short busy
// wait, a damaged one is moved aside and a new one started.
class Store {
  public:
    static constexpr int kSchemaVersion = 2;

    explicit Store(std::filesystem::path file);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Opens (or creates and migrates) the file when not open yet. False when it
    // cannot be used now; lastError() says why.
    bool open();
    // Stores `record` (its iteration counted from the run's earlier rows when
    // it is an iterate); the id given, or nullopt when it could not be stored.
    std::optional<std::int64_t> add(Record record);
    // The newest rows, newest first: of one app (and document, when given),
    // or all of them when `appId` is empty. nullopt when the file cannot be read;
    // none when there is no file (a read never makes one).
    std::optional<std::vector<Record>>
    latest(const std::string& appId, const std::optional<std::string>& document, int limit);
    // The newest row of a run; nullopt inside when there is none.
    std::optional<std::optional<Record>> lastOfRun(const std::string& runId);
    // Rows added for several records at once, in one transaction (the bench).
    bool addMany(const std::vector<Record>& records);

    const std::string& lastError() const { return m_error; }
    const std::filesystem::path& file() const { return m_file; }
    // Where the last damaged file went; empty when none was moved aside.
    const std::filesystem::path& movedAside() const { return m_movedAside; }

    // The migrations up to `version`, applied to a bare connection: lets a
    // test build a file as an older program left it.
    static bool migrate(sqlite3* db, int toVersion, std::string& error);

  private:
    bool openOnce();
    void close();
    bool damaged(int code) const;
    bool recover();
    std::optional<std::int64_t> insert(const Record& record);

    std::filesystem::path m_file;
    sqlite3* m_db = nullptr;
    std::string m_error;
    std::filesystem::path m_movedAside;
};

// Removes the file and its journal files; true when none is left.
bool removeFiles(const std::filesystem::path& file);

} // namespace varnhold::history
