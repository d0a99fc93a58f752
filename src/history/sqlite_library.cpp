// SQLite is loaded at the first use of the history, not with the program:
// mapping and relocating it costs each start close to a millisecond, and
// most starts (--version, --detect, the tray up to its icon) never read the
// history. These are the calls the store makes, each handed on to the
// library; without it, opening fails and says why.
#include <dlfcn.h>

#include <sqlite3.h>

namespace {

// Stands in for SQLite's own message text, so a caller that prints the error still gets a readable
// reason.
constexpr const char* kMissing = "SQLite (libsqlite3.so.0) cannot be loaded";

void* library() {
    // The static makes this one attempt per process: a failed load stays null and is not retried.
    // The handle is never closed, which keeps every function pointer taken from it valid.
    // RTLD_LOCAL keeps the library's symbols from serving libraries loaded later.
    static void* const handle = ::dlopen("libsqlite3.so.0", RTLD_NOW | RTLD_LOCAL);
    return handle;
}

// Looking the name up through the handle reaches the library's function, not the function of the
// same name defined below. The result is null both when the library is absent and when it lacks
// the symbol.
template <typename Fn> Fn find(const char* name) {
    void* lib = library();
    return lib ? reinterpret_cast<Fn>(::dlsym(lib, name)) : nullptr;
}

} // namespace

// Each call: the library's own function, found once, or `fallback`.
#define VARNHOLD_SQLITE_CALL(name, fallback, ...)                                                  \
    static const auto fn = find<decltype(&name)>(#name);                                           \
    if (!fn) return fallback;                                                                      \
    return fn(__VA_ARGS__)

int sqlite3_open_v2(const char* filename, sqlite3** db, int flags, const char* vfs) {
    static const auto fn = find<decltype(&sqlite3_open_v2)>("sqlite3_open_v2");
    if (!fn) {
        // The caller may inspect or close the handle after a failed open, so it must not be left
        // uninitialised.
        if (db) *db = nullptr;
        return SQLITE_CANTOPEN;
    }
    return fn(filename, db, flags, vfs);
}

int sqlite3_close_v2(sqlite3* db) {
    VARNHOLD_SQLITE_CALL(sqlite3_close_v2, SQLITE_OK, db);
}

int sqlite3_busy_timeout(sqlite3* db, int ms) {
    VARNHOLD_SQLITE_CALL(sqlite3_busy_timeout, SQLITE_ERROR, db, ms);
}

int sqlite3_exec(sqlite3* db, const char* sql, int (*callback)(void*, int, char**, char**),
                 void* arg, char** error) {
    // Cleared up front because the fallback returns without touching it, and a caller may print or
    // free it after an error.
    if (error) *error = nullptr;
    VARNHOLD_SQLITE_CALL(sqlite3_exec, SQLITE_ERROR, db, sql, callback, arg, error);
}

// With no library there is no SQLite memory to release, so doing nothing is enough.
void sqlite3_free(void* p) {
    static const auto fn = find<decltype(&sqlite3_free)>("sqlite3_free");
    if (fn) fn(p);
}

const char* sqlite3_errmsg(sqlite3* db) {
    VARNHOLD_SQLITE_CALL(sqlite3_errmsg, kMissing, db);
}

const char* sqlite3_errstr(int code) {
    VARNHOLD_SQLITE_CALL(sqlite3_errstr, kMissing, code);
}

// The fallback is the same code that the failed open above returns, so both tell the caller the
// same thing.
int sqlite3_extended_errcode(sqlite3* db) {
    VARNHOLD_SQLITE_CALL(sqlite3_extended_errcode, SQLITE_CANTOPEN, db);
}

sqlite3_int64 sqlite3_last_insert_rowid(sqlite3* db) {
    VARNHOLD_SQLITE_CALL(sqlite3_last_insert_rowid, 0, db);
}

int sqlite3_prepare_v2(sqlite3* db, const char* sql, int bytes, sqlite3_stmt** statement,
                       const char** tail) {
    // A null statement is what the caller then passes to finalize, whose fallback accepts it.
    if (statement) *statement = nullptr;
    VARNHOLD_SQLITE_CALL(sqlite3_prepare_v2, SQLITE_ERROR, db, sql, bytes, statement, tail);
}

// SQLITE_ERROR is neither SQLITE_ROW nor SQLITE_DONE, so a loop that steps while rows arrive stops
// at once.
int sqlite3_step(sqlite3_stmt* s) {
    VARNHOLD_SQLITE_CALL(sqlite3_step, SQLITE_ERROR, s);
}

// The cleanup calls report success without the library, as no statement can exist to be reset or
// finalized.
int sqlite3_reset(sqlite3_stmt* s) {
    VARNHOLD_SQLITE_CALL(sqlite3_reset, SQLITE_OK, s);
}

int sqlite3_finalize(sqlite3_stmt* s) {
    VARNHOLD_SQLITE_CALL(sqlite3_finalize, SQLITE_OK, s);
}

int sqlite3_clear_bindings(sqlite3_stmt* s) {
    VARNHOLD_SQLITE_CALL(sqlite3_clear_bindings, SQLITE_OK, s);
}

int sqlite3_bind_double(sqlite3_stmt* s, int i, double v) {
    VARNHOLD_SQLITE_CALL(sqlite3_bind_double, SQLITE_ERROR, s, i, v);
}

int sqlite3_bind_int64(sqlite3_stmt* s, int i, sqlite3_int64 v) {
    VARNHOLD_SQLITE_CALL(sqlite3_bind_int64, SQLITE_ERROR, s, i, v);
}

int sqlite3_bind_null(sqlite3_stmt* s, int i) {
    VARNHOLD_SQLITE_CALL(sqlite3_bind_null, SQLITE_ERROR, s, i);
}

int sqlite3_bind_text(sqlite3_stmt* s, int i, const char* text, int bytes, void (*dispose)(void*)) {
    VARNHOLD_SQLITE_CALL(sqlite3_bind_text, SQLITE_ERROR, s, i, text, bytes, dispose);
}

// The column fallbacks agree with each other: type NULL, zero bytes and null text, as for a NULL
// column.
int sqlite3_column_type(sqlite3_stmt* s, int col) {
    VARNHOLD_SQLITE_CALL(sqlite3_column_type, SQLITE_NULL, s, col);
}

int sqlite3_column_bytes(sqlite3_stmt* s, int col) {
    VARNHOLD_SQLITE_CALL(sqlite3_column_bytes, 0, s, col);
}

double sqlite3_column_double(sqlite3_stmt* s, int col) {
    VARNHOLD_SQLITE_CALL(sqlite3_column_double, 0.0, s, col);
}

sqlite3_int64 sqlite3_column_int64(sqlite3_stmt* s, int col) {
    VARNHOLD_SQLITE_CALL(sqlite3_column_int64, 0, s, col);
}

const unsigned char* sqlite3_column_text(sqlite3_stmt* s, int col) {
    VARNHOLD_SQLITE_CALL(sqlite3_column_text, nullptr, s, col);
}
