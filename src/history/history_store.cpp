#include "history/history_store.h"

#include <cctype>
#include <chrono>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "util/files.h"

namespace varnhold::history {
namespace {

namespace fs = std::filesystem;

// A locked file is someone else's for a moment (another instance, a
// --history reading it): wait this long, then give up rather than hold a grade.
constexpr int kBusyMs = 250;

// Each entry takes the file from the version before it to its own number.
// New ones go at the end; a shipped entry is never changed.
constexpr const char* kMigrations[] = {
    // 1
    "CREATE TABLE verdicts ("
    " id INTEGER PRIMARY KEY,"
    " time_ms INTEGER NOT NULL,"
    " app_id TEXT NOT NULL,"
    " app_name TEXT NOT NULL,"
    " document TEXT NOT NULL DEFAULT '',"
    " modality TEXT NOT NULL,"
    " band TEXT NOT NULL,"
    " score REAL,"
    " run_id TEXT,"
    " iteration INTEGER NOT NULL DEFAULT 0,"
    " flaws TEXT NOT NULL DEFAULT '[]',"
    " error TEXT);"
    "CREATE INDEX verdicts_run ON verdicts(run_id);",
    // 2: the time a grade took, and the panel's lookups by app and document
    // (an index keeps equal keys in row order, so the newest are read first).
    "ALTER TABLE verdicts ADD COLUMN elapsed_sec REAL NOT NULL DEFAULT 0;"
    "CREATE INDEX verdicts_app_document ON verdicts(app_id, document);",
};
// Ties the list to the version number: adding a migration without raising kSchemaVersion, or the
// reverse, does not compile.
static_assert(std::size(kMigrations) == Store::kSchemaVersion);

// A prepared statement that finalizes itself.
class Statement {
  public:
    // A failed prepare leaves the statement null and its code in m_code, so ok() has to be checked
    // before rows are read.
    Statement(sqlite3* db, const char* sql) {
        m_code = sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr);
    }
    ~Statement() { sqlite3_finalize(m_stmt); }
    // A copy would finalize the same handle twice.
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    int code() const { return m_code; }
    bool ok() const { return m_code == SQLITE_OK; }
    void bind(int i, const std::string& s) {
        // SQLITE_TRANSIENT makes SQLite take its own copy, which is needed because callers bind
        // temporaries that are gone before step() runs.
        sqlite3_bind_text(m_stmt, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    }
    void bind(int i, const std::optional<std::string>& s) {
        if (s)
            bind(i, *s);
        else
            sqlite3_bind_null(m_stmt, i);
    }
    // A plain int would be ambiguous between this overload and the double one, so callers cast to
    // std::int64_t.
    void bind(int i, std::int64_t v) { sqlite3_bind_int64(m_stmt, i, v); }
    void bind(int i, double v) { sqlite3_bind_double(m_stmt, i, v); }
    void bind(int i, const std::optional<double>& v) {
        if (v)
            bind(i, *v);
        else
            sqlite3_bind_null(m_stmt, i);
    }
    // SQLITE_ROW, SQLITE_DONE or an error code (kept in code()).
    int step() {
        const int rc = sqlite3_step(m_stmt);
        // ROW and DONE leave m_code alone, so a loop that ends on anything but ROW can ask code()
        // whether it finished or failed. Once set, an error stays, even through reset().
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) m_code = rc;
        return rc;
    }
    std::string text(int col) const {
        // The text is fetched before its byte count, because the fetch may convert the value and
        // so change its length. NULL reads as an empty string; optText keeps the two apart.
        const auto* p = sqlite3_column_text(m_stmt, col);
        return p ? std::string(reinterpret_cast<const char*>(p),
                               static_cast<std::size_t>(sqlite3_column_bytes(m_stmt, col)))
                 : std::string();
    }
    std::optional<std::string> optText(int col) const {
        if (sqlite3_column_type(m_stmt, col) == SQLITE_NULL) return std::nullopt;
        return text(col);
    }
    void reset() {
        // SQLite refuses new bindings on a statement that has been stepped and not reset. Clearing
        // them keeps one row's values out of the next.
        sqlite3_reset(m_stmt);
        sqlite3_clear_bindings(m_stmt);
    }
    std::int64_t integer(int col) const { return sqlite3_column_int64(m_stmt, col); }
    std::optional<double> optReal(int col) const {
        if (sqlite3_column_type(m_stmt, col) == SQLITE_NULL) return std::nullopt;
        return sqlite3_column_double(m_stmt, col);
    }

  private:
    sqlite3_stmt* m_stmt = nullptr;
    int m_code;
};

bool exec(sqlite3* db, const char* sql, std::string& error, int* code = nullptr) {
    char* msg = nullptr;
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &msg);
    if (code) *code = rc;
    if (rc == SQLITE_OK) return true;
    // `error` is written only on failure, so an earlier message survives a successful call. SQLite
    // allocates msg, hence sqlite3_free.
    error = msg ? msg : sqlite3_errstr(rc);
    sqlite3_free(msg);
    return false;
}

// Each flaw as [severity, criterion, detail]: a third of the size of named fields.
std::string flawsJson(const std::vector<eval::Flaw>& flaws) {
    // Starting from array() makes an empty list come out as [] and not as null.
    nlohmann::json out = nlohmann::json::array();
    for (const auto& f : flaws)
        out.push_back(nlohmann::json::array({f.severity, f.criterion, f.detail}));
    // The replace handler swaps invalid UTF-8 for a replacement character; the default handler
    // would throw and lose the whole record.
    return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Reads leniently, so that one odd row cannot spoil a listing: text that is not a JSON array gives
// no flaws, and a missing or non-string part becomes an empty string. ["HIGH","contrast"] yields a
// flaw with an empty detail.
std::vector<eval::Flaw> flawsFrom(const std::string& text) {
    std::vector<eval::Flaw> flaws;
    const auto j = nlohmann::json::parse(text, nullptr, false);
    if (!j.is_array()) return flaws;
    for (const auto& f : j) {
        if (f.is_array()) {
            auto at = [&](std::size_t i) {
                return i < f.size() && f[i].is_string() ? f[i].get<std::string>() : std::string();
            };
            flaws.push_back({at(0), at(1), at(2)});
            continue;
        }
        if (!f.is_object()) continue; // the first version's named fields
        auto field = [&](const char* k) {
            auto it = f.find(k);
            return it != f.end() && it->is_string() ? it->get<std::string>() : std::string();
        };
        flaws.push_back({field("severity"), field("criterion"), field("detail")});
    }
    return flaws;
}

// The order here is the column index used by rowFrom, from 0 for id to 12 for elapsed_sec; change
// both together.
constexpr const char* kColumns = "id, time_ms, app_id, app_name, document, modality, band, score, "
                                 "run_id, iteration, flaws, error, elapsed_sec";

// The twelve placeholders follow the numbering in bindRecord, which starts at 1. The id is left
// out so that SQLite assigns it.
constexpr const char* kInsert =
    "INSERT INTO verdicts (time_ms, app_id, app_name, document, modality, band, score, run_id, "
    "iteration, flaws, error, elapsed_sec) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// The iteration comes as an argument because insert works it out itself, while addMany passes on
// the one in the record. An absent document is stored as an empty string, since the column is NOT
// NULL.
void bindRecord(Statement& s, const Record& r, int iteration) {
    s.bind(1, r.timeMs);
    s.bind(2, r.appId);
    s.bind(3, r.appName);
    s.bind(4, r.document.value_or(""));
    s.bind(5, r.modality);
    s.bind(6, std::string(eval::BandOps::rawValue(r.band)));
    s.bind(7, r.score);
    s.bind(8, r.runId);
    s.bind(9, static_cast<std::int64_t>(iteration));
    s.bind(10, flawsJson(r.flaws));
    s.bind(11, r.error);
    s.bind(12, r.elapsedSec);
}

Record rowFrom(const Statement& s) {
    Record r;
    r.id = s.integer(0);
    r.timeMs = s.integer(1);
    r.appId = s.text(2);
    r.appName = s.text(3);
    if (auto doc = s.text(4); !doc.empty()) r.document = std::move(doc);
    r.modality = s.text(5);
    r.band = eval::BandOps::parse(s.text(6));
    r.score = s.optReal(7);
    r.runId = s.optText(8);
    r.iteration = static_cast<int>(s.integer(9));
    // There is no column for this flag; it follows from the number, as a first grade is stored
    // with iteration 0.
    r.iterate = r.iteration > 0;
    r.flaws = flawsFrom(s.text(10));
    r.error = s.optText(11);
    r.elapsedSec = s.optReal(12).value_or(0);
    return r;
}

std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace

// Copies just what a verdict knows. Time, app, document, modality and elapsed time keep the
// defaults of Record until they are filled in.
Record recordFor(const eval::Verdict& verdict) {
    Record r;
    r.band = verdict.band;
    r.score = verdict.score;
    r.runId = verdict.runId;
    r.flaws = verdict.flaws;
    r.error = verdict.error;
    return r;
}

fs::path defaultPath(const char* xdgDataHome, const fs::path& home) {
    return files::xdgBaseDir(xdgDataHome, home, ".local/share") / "varnhold" / "history.sqlite3";
}

std::optional<std::string> documentFromTitle(const std::string& title) {
    // Editors put the file first and their own name after a dash; a leading
    // "*" or "●" marks unsaved changes.
    std::string t = title;
    // The separators are tried in this order and the first kind found cuts the title, so "a -
    // b.txt — Editor" is cut at the em dash and keeps "a - b.txt".
    for (const char* sep : {" \u2014 ", " \u2013 ", " - "}) {
        if (auto at = t.find(sep); at != std::string::npos) {
            t.resize(at);
            break;
        }
    }
    for (const std::string mark : {"*", "\u25CF ", "\u2022 "})
        if (t.starts_with(mark)) t.erase(0, mark.size());
    while (!t.empty() && t.back() == ' ')
        t.pop_back();
    while (!t.empty() && t.front() == ' ')
        t.erase(0, 1);
    // Empty text enters here too and leaves by the missing slash. "/tmp/a.txt" goes on as "a.txt",
    // while "src/" has no last part and gives nullopt.
    if (t.empty() || t.find('/') != std::string::npos) {
        // A path: its last part.
        const auto slash = t.find_last_of('/');
        if (slash == std::string::npos || slash + 1 == t.size()) return std::nullopt;
        t.erase(0, slash + 1);
    }
    // A file name has an extension: "Untitled 1" or "Inbox" names none.
    const auto dot = t.rfind('.');
    // Rejects a name without a dot, a dot file such as ".profile" and a trailing dot. Only the
    // last extension counts: "a.tar.gz" is checked by "gz".
    if (dot == std::string::npos || dot == 0 || dot + 1 == t.size()) return std::nullopt;
    for (std::size_t i = dot + 1; i < t.size(); ++i) {
        // isalnum is undefined for negative values, which bytes above 127 would be where char is
        // signed.
        const unsigned char c = static_cast<unsigned char>(t[i]);
        if (!std::isalnum(c)) return std::nullopt;
    }
    return t;
}

// Touches no file; the first call that needs the database opens it.
Store::Store(fs::path file) : m_file(std::move(file)) {}

Store::~Store() {
    close();
}

// May be called repeatedly. The null handle is what makes open() connect again.
void Store::close() {
    if (m_db) sqlite3_close_v2(m_db);
    m_db = nullptr;
}

bool Store::damaged(int code) const {
    // Extended codes keep the primary code in the low byte: SQLITE_CORRUPT_VTAB is 267, and 267 &
    // 0xff is 11, SQLITE_CORRUPT.
    const int primary = code & 0xff;
    return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

// Expects toVersion to be no more than the number of entries in kMigrations. The steps and the new
// version number commit together, so a failure half way leaves the old schema with its old number.
bool Store::migrate(sqlite3* db, int toVersion, std::string& error) {
    int version = 0;
    {
        Statement s(db, "PRAGMA user_version");
        if (!s.ok() || s.step() != SQLITE_ROW) {
            error = sqlite3_errmsg(db);
            return false;
        }
        version = static_cast<int>(s.integer(0));
    }
    if (version > Store::kSchemaVersion) {
        // A newer program's file: leave it as it is.
        error = "history file of a newer version (" + std::to_string(version) + ")";
        return false;
    }
    if (version >= toVersion) return true;
    if (!exec(db, "BEGIN IMMEDIATE", error)) return false;
    // Entry v leads from version v to v + 1, so a file at version 1 runs just kMigrations[1].
    for (int v = version; v < toVersion; ++v)
        if (!exec(db, kMigrations[v], error)) {
            std::string ignored;
            exec(db, "ROLLBACK", ignored);
            return false;
        }
    const std::string setVersion = "PRAGMA user_version = " + std::to_string(toVersion);
    if (!exec(db, setVersion.c_str(), error) || !exec(db, "COMMIT", error)) {
        std::string ignored;
        exec(db, "ROLLBACK", ignored);
        return false;
    }
    return true;
}

bool Store::openOnce() {
    std::error_code ec;
    // The result is not checked here, because a missing directory makes the open below fail with a
    // message of its own.
    fs::create_directories(m_file.parent_path(), ec);
    // The verdicts are the user's own business: the file is theirs alone.
    const int fd = ::open(m_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        m_error = "cannot open " + m_file.string() + ": " + std::strerror(errno);
        return false;
    }
    ::close(fd);
    // Without SQLITE_OPEN_CREATE, SQLite can only use the file made above with mode 0600. NOMUTEX
    // leaves it to the caller to keep threads from using the connection at once.
    const int rc = sqlite3_open_v2(m_file.c_str(), &m_db,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    // SQLite usually hands back a handle even when opening fails; it carries the message and still
    // has to be closed.
    if (rc != SQLITE_OK) {
        m_error = m_db ? sqlite3_errmsg(m_db) : sqlite3_errstr(rc);
        close();
        return false;
    }
    sqlite3_busy_timeout(m_db, kBusyMs);
    int code = SQLITE_OK;
    // Opening alone does not read the file, so content that is no database first shows up here.
    // Other errors, such as a lock, return false and leave the file in place.
    if (!exec(m_db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL", m_error, &code)) {
        close();
        return !damaged(code) ? false : recover();
    }
    if (!migrate(m_db, kSchemaVersion, m_error)) {
        // The code belongs to the connection and must be read before close().
        const int err = sqlite3_extended_errcode(m_db);
        close();
        return damaged(err) ? recover() : false;
    }
    return true;
}

// Expects the connection to be closed. The time in the name keeps earlier damaged copies from
// being overwritten, and m_movedAside records where this one went.
bool Store::recover() {
    // Keep the damaged file for whoever wants to look at it, start afresh.
    const fs::path aside = m_file.string() + ".damaged-" + std::to_string(nowMs());
    std::error_code ec;
    fs::rename(m_file, aside, ec);
    if (ec) {
        m_error = "damaged history file cannot be moved aside: " + ec.message();
        return false;
    }
    // A write-ahead log left beside the new file could be taken for its own.
    for (const char* suffix : {"-wal", "-shm"})
        fs::remove(m_file.string() + suffix, ec);
    m_movedAside = aside;
    return openOnce();
}

bool Store::open() {
    if (m_db) return true;
    m_error.clear();
    return openOnce();
}

std::optional<std::int64_t> Store::insert(const Record& r) {
    std::string err;
    // Takes the write lock before MAX is read, so that no other instance can add an iteration of
    // the same run in between.
    if (!exec(m_db, "BEGIN IMMEDIATE", m_error)) return std::nullopt;
    int iteration = 0;
    if (r.iterate && r.runId) {
        Statement q(m_db, "SELECT MAX(iteration) FROM verdicts WHERE run_id = ?");
        q.bind(1, *r.runId);
        // MAX over no rows is NULL, which reads as 0, so the first iteration gets 1; with 0 and 1
        // stored, the next gets 2.
        if (q.ok() && q.step() == SQLITE_ROW) iteration = static_cast<int>(q.integer(0));
        ++iteration;
    }
    Statement s(m_db, kInsert);
    if (s.ok()) {
        bindRecord(s, r, iteration);
        s.step();
    }
    if (s.code() != SQLITE_OK || !exec(m_db, "COMMIT", m_error)) {
        // The message is taken before ROLLBACK replaces it on the connection, and the rollback
        // reports into `err` to leave m_error as it is.
        if (s.code() != SQLITE_OK) m_error = sqlite3_errmsg(m_db);
        exec(m_db, "ROLLBACK", err);
        return std::nullopt;
    }
    return sqlite3_last_insert_rowid(m_db);
}

std::optional<std::int64_t> Store::add(Record record) {
    if (!open()) return std::nullopt;
    if (auto id = insert(record)) return id;
    // Damage found only now (a page gone bad): start afresh and try once more.
    if (!damaged(sqlite3_extended_errcode(m_db))) return std::nullopt;
    // The file has to be let go before it is renamed. recover() opens the new one, where the
    // numbering of a run begins at 1 again because its earlier rows went with the old file.
    close();
    if (!recover()) return std::nullopt;
    return insert(record);
}

// Stores all records or none, and keeps their iteration numbers as given, whereas add() counts
// them itself.
bool Store::addMany(const std::vector<Record>& records) {
    if (!open()) return false;
    if (!exec(m_db, "BEGIN", m_error)) return false;
    Statement s(m_db, kInsert);
    for (const auto& r : records) {
        if (!s.ok()) break;
        bindRecord(s, r, r.iteration);
        // A failure stays in s.code(), so the next pass stops the loop and the check after it
        // rolls back, even when the last record was the one that failed.
        s.step();
        s.reset();
    }
    std::string err;
    if (!s.ok()) {
        m_error = sqlite3_errmsg(m_db);
        exec(m_db, "ROLLBACK", err);
        return false;
    }
    if (!exec(m_db, "COMMIT", m_error)) {
        exec(m_db, "ROLLBACK", err);
        return false;
    }
    return true;
}

// nullopt means failure, an empty vector means no matching rows. A document without an appId is
// ignored, and an empty document finds the rows stored without one.
std::optional<std::vector<Record>>
Store::latest(const std::string& appId, const std::optional<std::string>& document, int limit) {
    if (!m_db && !files::exists(m_file)) return std::vector<Record>(); // a read makes no file
    if (!open()) return std::nullopt;
    std::string sql = std::string("SELECT ") + kColumns + " FROM verdicts";
    if (!appId.empty())
        sql += document ? " WHERE app_id = ?1 AND document = ?2" : " WHERE app_id = ?1";
    // The explicit ?3 keeps the number of the limit fixed even when the filters are absent.
    sql += " ORDER BY id DESC LIMIT ?3";
    Statement s(m_db, sql.c_str());
    if (!s.ok()) {
        m_error = sqlite3_errmsg(m_db);
        return std::nullopt;
    }
    if (!appId.empty()) s.bind(1, appId);
    if (!appId.empty() && document) s.bind(2, *document);
    // SQLite reads a negative LIMIT as no limit; 0 gives no rows.
    s.bind(3, static_cast<std::int64_t>(limit < 0 ? -1 : limit));
    std::vector<Record> rows;
    while (s.step() == SQLITE_ROW)
        rows.push_back(rowFrom(s));
    if (s.code() != SQLITE_OK) {
        m_error = sqlite3_errmsg(m_db);
        return std::nullopt;
    }
    return rows;
}

// The outer optional is empty on failure, the inner one when the run has no row. Returning nullopt
// for a missing file would therefore report an error.
std::optional<std::optional<Record>> Store::lastOfRun(const std::string& runId) {
    if (!m_db && !files::exists(m_file)) return std::optional<Record>();
    if (!open()) return std::nullopt;
    Statement s(m_db, (std::string("SELECT ") + kColumns +
                       " FROM verdicts WHERE run_id = ? ORDER BY id DESC LIMIT 1")
                          .c_str());
    if (!s.ok()) return std::nullopt;
    s.bind(1, runId);
    std::optional<Record> row;
    if (s.step() == SQLITE_ROW) row = rowFrom(s);
    if (s.code() != SQLITE_OK) {
        m_error = sqlite3_errmsg(m_db);
        return std::nullopt;
    }
    return row;
}

// A file that does not exist counts as removed. After a failure the remaining names are still
// tried, and the result is false.
bool removeFiles(const fs::path& file) {
    bool ok = true;
    for (const char* suffix : {"", "-wal", "-shm"}) {
        std::error_code ec;
        fs::remove(file.string() + suffix, ec);
        if (ec) ok = false;
    }
    return ok;
}

} // namespace varnhold::history
