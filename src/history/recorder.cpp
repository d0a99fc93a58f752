/*
 * Saves grades and reads them back on a worker, then hands each answer to the main thread. The
 * calls that take a callback wrap their work in a task for the off-main runner; that task locks
 * the shared store, fills an Outcome and posts a second task that runs the callback. Tasks hold
 * the shared block by shared_ptr, so store and mutex outlast the Recorder while a task remains.
 * Saving looks up the earlier verdict before it inserts, as the new row could otherwise be found
 * as its own predecessor.
 */
#include "history/recorder.h"

#include <atomic>
#include <chrono>
#include <mutex>

namespace varnhold::history {
namespace {

std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The verdict the new one is measured against, or nullopt when there is none
// (a failed grade has no flaws to compare).
std::optional<Record> previousFor(Store& store, const Record& r, bool& readable) {
    readable = true;
    if (r.iterate && r.runId) {
        auto last = store.lastOfRun(*r.runId);
        if (!last) {
            readable = false;
            return std::nullopt;
        }
        // A run with no rows, or whose newest row is a failed grade, falls through to the search
        // by app and document.
        if (*last && !(*last)->error) return *last;
    }
    if (!r.document) return std::nullopt; // without a document, another file's grade would count
    auto rows = store.latest(r.appId, r.document, 5);
    if (!rows) {
        readable = false;
        return std::nullopt;
    }
    // Rows come newest first, so failed, failed, graded gives the third; five failures in a row
    // give no comparison.
    for (auto& row : *rows)
        if (!row.error) return std::move(row);
    return std::nullopt;
}

} // namespace

struct Recorder::Shared {
    explicit Shared(std::filesystem::path file) : store(std::move(file)) {}
    std::mutex mutex; // one connection, one worker at a time
    Store store;
    // Cleared by the destructor without taking the mutex, so destruction does not wait for a store
    // call under way.
    std::atomic<bool> alive{true};
};

Recorder::Recorder(std::filesystem::path file, Runner offMain, Runner onMain)
    : m_shared(std::make_shared<Shared>(std::move(file))), m_offMain(std::move(offMain)),
      m_onMain(std::move(onMain)) {}

Recorder::~Recorder() {
    m_shared->alive = false;
}

Recorder::Outcome Recorder::recordNow(Store& store, Record record) {
    Outcome out;
    if (record.timeMs == 0) record.timeMs = nowMs();
    bool readable = true;
    const auto before = record.error ? std::nullopt : previousFor(store, record, readable);
    if (before) out.change = compare(before->flaws, before->score, record.flaws, record.score);
    const auto id = store.add(record);
    out.stored = id.has_value();
    // On a failed insert `change` may already be set, while `trend` stays empty.
    if (!out.stored) {
        out.problem = store.lastError();
        return out;
    }
    if (auto rows = store.latest(record.appId, record.document.value_or(""), kTrendLength))
        out.trend = std::move(*rows);
    return out;
}

void Recorder::record(Record record, std::function<void(const Outcome&)> done) {
    m_offMain([shared = m_shared, onMain = m_onMain, record = std::move(record),
               done = std::move(done)]() mutable {
        Outcome out;
        {
            std::lock_guard lock(shared->mutex);
            // A task still queued when the Recorder went away ends here, neither storing nor
            // answering.
            if (!shared->alive) return;
            out = recordNow(shared->store, std::move(record));
        }
        onMain([shared, out = std::move(out), done = std::move(done)] {
            if (shared->alive) done(out);
        });
    });
}

void Recorder::trend(std::string appId, std::optional<std::string> document,
                     std::function<void(const Outcome&)> done) {
    latest(std::move(appId), std::move(document), kTrendLength, std::move(done));
}

void Recorder::latest(std::string appId, std::optional<std::string> document, int limit,
                      std::function<void(const Outcome&)> done) {
    m_offMain([shared = m_shared, onMain = m_onMain, appId = std::move(appId),
               document = std::move(document), limit, done = std::move(done)]() mutable {
        Outcome out;
        {
            std::lock_guard lock(shared->mutex);
            if (!shared->alive) return;
            // The error text is copied under the lock, before another worker's call can replace
            // it.
            if (auto rows = shared->store.latest(appId, document, limit))
                out.trend = std::move(*rows);
            else
                out.problem = shared->store.lastError();
        }
        onMain([shared, out = std::move(out), done = std::move(done)] {
            if (shared->alive) done(out);
        });
    });
}

} // namespace varnhold::history
