#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "history/change.h"
#include "history/history_store.h"

namespace varnhold::history {

// The store as the desktop uses it: every read and write on a worker, the
// answer posted back to the main thread. A store that cannot be used makes
// the answer say so; it never holds up the caller.
class Recorder {
  public:
    // Runs a task off the main thread / on the main thread.
    using Runner = std::function<void(std::function<void()>)>;

    struct Outcome {
        bool stored = false;
        std::optional<Change> change;       // against the earlier verdict on the same work
        std::vector<Record> trend;          // the work's newest rows, newest first
        std::optional<std::string> problem; // why the history is unavailable
    };

    static constexpr int kTrendLength = 20;

    Recorder(std::filesystem::path file, Runner offMain, Runner onMain);
    // Answers not yet delivered are dropped; a write under way finishes on its worker.
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // Stores `record` (its time set now when zero) and answers with what
    // changed since the verdict before it: the run's last one for an
    // iterate, else the last one of the same app and document.
    void record(Record record, std::function<void(const Outcome&)> done);
    // The newest rows of one app and document (nullopt: any document).
    void trend(std::string appId, std::optional<std::string> document,
               std::function<void(const Outcome&)> done);
    // The newest `limit` rows of one app (all apps when empty), in `trend`.
    void latest(std::string appId, std::optional<std::string> document, int limit,
                std::function<void(const Outcome&)> done);

    // The same as record(), on the calling thread: for the command line.
    static Outcome recordNow(Store& store, Record record);

  private:
    struct Shared;
    std::shared_ptr<Shared> m_shared;
    Runner m_offMain;
    Runner m_onMain;
};

} // namespace varnhold::history
