/*
 * Grades one file from the command line and prints each verdict as a JSON line, keeping messages
 * and progress on the error stream. The file is packed into a part and sent to the eval bridge,
 * and the verdict goes to the history before it is printed. With --watch the command then sleeps
 * until the file was saved and left alone, reloads it and grades again, building on an earlier run
 * where there is one. A stop descriptor can end both the wait and a grade under way, so exits must
 * first join the thread that listens to it.
 */
#include "launcher/grade_command.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "capture/text_format.h"
#include "eval/eval_bridge.h"
#include "history/change.h"
#include "history/history_store.h"
#include "history/recorder.h"
#include "launcher/process_values.h"
#include "util/base64.h"
#include "util/files.h"
#include "util/unicode.h"

namespace varnhold::launcher {
namespace {

using eval::Verdict;

// 64 MiB, or 67,108,864 bytes; applies to the first read and to each reload under --watch.
constexpr std::size_t kGradeFileLimit = 64u << 20;

} // namespace

// Used for text when no --modality is given. "Notes.MD" becomes "md" and so "document"; a name
// without an extension, including a dot file such as ".profile", is "text".
std::string guessTextModality(const std::filesystem::path& file) {
    static const std::map<std::string, std::string> byExtension = {
        {"md", "document"},     {"markdown", "document"}, {"rst", "document"},
        {"csv", "spreadsheet"}, {"tsv", "spreadsheet"},   {"c", "code"},
        {"cc", "code"},         {"cpp", "code"},          {"cxx", "code"},
        {"h", "code"},          {"hpp", "code"},          {"py", "code"},
        {"js", "code"},         {"jsx", "code"},          {"ts", "code"},
        {"tsx", "code"},        {"go", "code"},           {"rs", "code"},
        {"java", "code"},       {"kt", "code"},           {"swift", "code"},
        {"rb", "code"},         {"php", "code"},          {"cs", "code"},
        {"sh", "code"},         {"sql", "code"},          {"json", "code"},
        {"yaml", "code"},       {"yml", "code"},          {"toml", "code"},
        {"html", "code"},       {"css", "code"}};
    std::string ext = text::toLower(file.extension().string());
    if (!ext.empty()) ext.erase(0, 1);
    auto it = byExtension.find(ext);
    return it == byExtension.end() ? "text" : it->second;
}

// The shared-mime-info type of a text file by its extension, so that the
// service sees which language a source file is in; nullopt when unknown.
std::optional<std::string> textMime(const std::filesystem::path& file) {
    static const std::map<std::string, std::string> byExtension = {
        {"csv", "text/csv"},
        {"tsv", "text/tab-separated-values"},
        {"md", "text/markdown"},
        {"markdown", "text/markdown"},
        {"rst", "text/x-rst"},
        {"py", "text/x-python"},
        {"js", "application/javascript"},
        {"mjs", "application/javascript"},
        {"jsx", "text/jsx"},
        {"ts", "text/x-typescript"},
        {"tsx", "text/x-typescript"},
        {"c", "text/x-csrc"},
        {"h", "text/x-chdr"},
        {"cpp", "text/x-c++src"},
        {"cc", "text/x-c++src"},
        {"cxx", "text/x-c++src"},
        {"hpp", "text/x-c++hdr"},
        {"hh", "text/x-c++hdr"},
        {"rs", "text/rust"},
        {"go", "text/x-go"},
        {"java", "text/x-java"},
        {"kt", "text/x-kotlin"},
        {"swift", "text/x-swift"},
        {"rb", "application/x-ruby"},
        {"php", "application/x-php"},
        {"cs", "text/x-csharp"},
        {"lua", "text/x-lua"},
        {"sh", "application/x-shellscript"},
        {"bash", "application/x-shellscript"},
        {"sql", "application/sql"},
        {"json", "application/json"},
        {"html", "text/html"},
        {"htm", "text/html"},
        {"css", "text/css"},
        {"xml", "application/xml"},
        {"yaml", "application/x-yaml"},
        {"yml", "application/x-yaml"},
        {"toml", "application/toml"}};
    std::string ext = text::toLower(file.extension().string());
    // extension() keeps the dot and covers only the last suffix, so "a.test.TS" is looked up as
    // "ts". This table is separate from the modality one: "lua" has a type here, yet its modality
    // stays "text".
    if (!ext.empty()) ext.erase(0, 1);
    auto it = byExtension.find(ext);
    if (it == byExtension.end()) return std::nullopt;
    return it->second;
}

namespace {

// One status line, rewritten in place on a terminal.
std::string statusLine(const eval::EvalBridge::Progress& p) {
    using Stage = eval::EvalBridge::Progress::Stage;
    // The carriage return and the erase sequence clear the earlier, perhaps longer, status. No
    // newline follows, so the caller has to clear the line before it prints anything else.
    std::string line = "\r\033[Kvarnhold: ";
    if (p.stage == Stage::submitted) return line + "submitted, waiting for the verdict\u2026";
    line += "grading\u2026 " + std::to_string(static_cast<long long>(p.elapsedSec)) + " s / " +
            std::to_string(static_cast<long long>(p.deadlineSec)) + " s";
    if (p.warming) line += " (the critic is warming up)";
    return line;
}

// Goes by the leading bytes, not the extension: a PNG named "shot.txt" is still sent as an image.
std::optional<std::string> imageMime(std::string_view bytes) {
    if (bytes.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
    if (bytes.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
    return std::nullopt;
}

// Absent values are written as null instead of being left out, so each verdict line has the same
// keys; under --watch the caller adds "change".
nlohmann::ordered_json verdictLine(const Verdict& v) {
    using nlohmann::ordered_json;
    ordered_json flaws = ordered_json::array();
    for (const auto& f : v.flaws)
        flaws.push_back(
            {{"severity", f.severity}, {"criterion", f.criterion}, {"detail", f.detail}});
    ordered_json line;
    line["band"] = eval::BandOps::rawValue(v.band);
    line["score"] = v.score ? ordered_json(*v.score) : ordered_json(nullptr);
    line["flaws"] = std::move(flaws);
    line["run_id"] = v.runId ? ordered_json(*v.runId) : ordered_json(nullptr);
    line["warming"] = v.warming;
    line["error"] = v.error ? ordered_json(*v.error) : ordered_json(nullptr);
    return line;
}

// The file as one part, with the modality it is graded as; nullopt (the
// reason on `err`) when it cannot be read or is neither text nor an image.
struct Loaded {
    capture::ArtifactPart part;
    std::string modality;
};
std::optional<Loaded> load(const std::filesystem::path& path,
                           const std::optional<std::string>& givenModality, std::ostream& err) {
    auto bytes = files::readFile(path, kGradeFileLimit);
    if (!bytes) {
        err << "varnhold: cannot read " << path.string() << '\n';
        return std::nullopt;
    }
    Loaded out;
    auto& part = out.part;
    if (auto mime = imageMime(*bytes)) {
        // A given --modality wins for images as well as for text.
        out.modality = givenModality.value_or("image");
        part.mimeType = *mime;
        part.dataB64 = text::base64Encode(*bytes);
        bytes.reset(); // the encoded copy is all that is needed from here
        part.logicalName = path.filename().string();
    } else if (text::isValidUtf8(*bytes)) {
        out.modality = givenModality.value_or(guessTextModality(path));
        part.text = std::move(*bytes);
        // A known extension keeps the file's own name. Otherwise type and extension follow the
        // modality, so "build.log" is sent as "build." plus the extension of that modality's
        // format.
        if (auto mime = textMime(path)) {
            part.mimeType = *mime;
            part.logicalName = path.filename().string();
        } else {
            const auto format = capture::textFormatFor(out.modality);
            part.mimeType = format.mimeType;
            part.logicalName = path.stem().string() + "." + format.extension;
        }
    } else {
        err << "varnhold: " << path.string() << " is neither UTF-8 text nor a PNG or JPEG image\n";
        return std::nullopt;
    }
    return out;
}

nlohmann::ordered_json changeJson(const std::optional<history::Change>& c) {
    using nlohmann::ordered_json;
    // Becomes JSON null: there was nothing to compare with, which differs from a comparison that
    // found no change.
    if (!c) return nullptr;
    return ordered_json{
        {"fixed", c->fixed},
        {"kept", c->kept},
        {"new", c->added},
        {"score_delta", c->scoreDelta ? ordered_json(*c->scoreDelta) : ordered_json(nullptr)}};
}

// The directory's events for one file, quiet for kSettle before they count:
// an editor's save is a burst (truncate, writes, or a new file renamed over
// the old one).
class SaveWatch {
  public:
    enum class Event { saved, removed, stopped, failed };
    static constexpr int kSettleMs = 500;

    // Watches the directory, not the file: a watch on the file would stay with the old inode when
    // an editor renames a new file over it. A bare name such as "a.md" has an empty parent, hence
    // ".".
    explicit SaveWatch(const std::filesystem::path& file)
        : m_dir(file.parent_path().empty() ? "." : file.parent_path()), m_file(file),
          m_name(file.filename().string()) {
        // Non-blocking, because drain() reads until nothing is left and would otherwise hang on
        // the last read.
        m_fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (m_fd >= 0 && ::inotify_add_watch(m_fd, m_dir.c_str(),
                                             IN_CLOSE_WRITE | IN_MODIFY | IN_CREATE | IN_MOVED_TO |
                                                 IN_DELETE | IN_MOVED_FROM | IN_ATTRIB |
                                                 IN_DELETE_SELF | IN_MOVE_SELF) < 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~SaveWatch() {
        if (m_fd >= 0) ::close(m_fd);
    }
    // The object owns the descriptor; a copy would close it a second time.
    SaveWatch(const SaveWatch&) = delete;
    SaveWatch& operator=(const SaveWatch&) = delete;
    bool ok() const { return m_fd >= 0; }

    // Sleeps in poll() until the file was saved (or removed) and then left
    // alone for kSettleMs, or `stopFd` becomes readable.
    Event next(int stopFd) {
        bool touched = false;
        auto quietSince = std::chrono::steady_clock::now();
        for (;;) {
            // Until the file is touched there is no time limit, so an idle watch uses no processor
            // time.
            int timeout = -1;
            if (touched) {
                const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - quietSince)
                                        .count();
                // Waits only for the rest of the quiet period: 180 ms after the last event that
                // leaves 320 ms. The lower bound of 0 matters, since poll() takes a negative
                // timeout as endless.
                timeout = static_cast<int>(std::max<long long>(0, kSettleMs - waited));
            }
            pollfd fds[2] = {{m_fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
            const int n = ::poll(fds, stopFd >= 0 ? 2 : 1, timeout);
            // An interrupted poll() is no failure: the array was freshly zeroed, so neither test
            // below matches and the loop goes round with a new timeout.
            if (n < 0 && errno != EINTR) return Event::failed;
            // Tested before the file's events, so a stop wins when both arrive together.
            if (stopFd >= 0 && (fds[1].revents & POLLIN)) return Event::stopped;
            if (n > 0 && (fds[0].revents & POLLIN)) {
                // Only events about our file restart the quiet period; activity on its neighbours
                // in the directory does not delay the result.
                if (drain()) {
                    touched = true;
                    quietSince = std::chrono::steady_clock::now();
                }
                continue;
            }
            if (touched && n == 0) {
                // The state on disk decides, not the kind of event: a file deleted and created
                // again within the quiet period counts as saved. An error while checking counts as
                // removed.
                std::error_code ec;
                return std::filesystem::is_regular_file(m_file, ec) ? Event::saved : Event::removed;
            }
        }
    }

  private:
    // Reads what is queued; true when any of it is about our file (or the
    // directory itself went away).
    bool drain() {
        bool ours = false;
        // Aligned because the bytes are read through an inotify_event pointer below. One read can
        // return several events.
        alignas(inotify_event) char buf[8192];
        for (;;) {
            const ssize_t len = ::read(m_fd, buf, sizeof buf);
            // Ends the loop when the queue is empty, which a non-blocking descriptor reports as an
            // error.
            if (len <= 0) break;
            for (ssize_t at = 0; at < len;) {
                const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
                // These concern the directory or the watch itself and carry no file name. Counting
                // them as ours makes next() look at the disk instead of sleeping on a watch that
                // may bring nothing more.
                if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) ours = true;
                if (ev->len > 0 && m_name == ev->name) ours = true;
                // Records vary in length, and `len` includes the padding after the name. With a
                // 16-byte header and "a.md" padded to 16 bytes, the next record starts 32 bytes
                // on.
                at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            }
        }
        return ours;
    }

    std::filesystem::path m_dir, m_file;
    std::string m_name;
    int m_fd = -1;
};

// Keeps a verdict in the history; a store that cannot be used is passed over.
std::optional<history::Change> remember(const GradeCommandIo& io, const Verdict& v,
                                        const std::filesystem::path& file,
                                        const std::string& modality, bool iterate,
                                        double elapsedSec) {
    if (!io.historyFile) return std::nullopt;
    history::Store store(*io.historyFile);
    history::Record r = history::recordFor(v);
    r.appId = "varnhold-cli";
    r.appName = "varnhold --grade";
    // Only the name is stored, so files called the same in different folders share this value.
    r.document = file.filename().string();
    r.modality = modality;
    r.iterate = iterate;
    r.elapsedSec = elapsedSec;
    auto out = history::Recorder::recordNow(store, std::move(r));
    return out.change;
}

} // namespace

// Returns 2 when the file or the key is missing or unreadable, 1 when the single grade or the
// watching fails, and 0 after a verdict without error or a stop. Under --watch an error verdict is
// printed but does not end the command.
int runGradeCommand(const std::vector<std::string>& args, const GradeCommandIo& io) {
    const auto file = argValue(args, "--grade");
    if (!file) {
        io.err << "varnhold: --grade needs a file: varnhold --grade <file> [--modality M] "
                  "[--intent TEXT] [--watch]\n";
        return 2;
    }
    const std::filesystem::path path(*file);
    const auto givenModality = argValue(args, "--modality");
    auto loaded = load(path, givenModality, io.err);
    if (!loaded) return 2;
    const auto key = eval::EvalBridge::apiKey(io.env, io.home);
    if (!key) {
        io.err << "varnhold: no eval API key: set BRINDO_API_KEY or write it to ~/.brindo/key\n";
        return 2;
    }
    const bool watch = hasFlag(args, "--watch");
    // Filled only under --watch; the loop reaches next() only in that case, after the single-grade
    // return.
    std::optional<SaveWatch> saves;
    if (watch) {
        // Watched from before the first grade, so a save during it is not missed.
        saves.emplace(path);
        if (!saves->ok()) {
            io.err << "varnhold: cannot watch " << path.parent_path().string() << '\n';
            return 1;
        }
    }
    const std::string intent =
        argValue(args, "--intent").value_or("Validate this work before it ships.");

    platform::StopSignal stop;
    eval::EvalBridge::Context ctx{io.http, io.clock, eval::EvalBridge::base(io.env)};
    // The bridge gets a pointer to the local signal, which therefore has to outlive each call made
    // with `ctx`.
    ctx.stop = &stop;
    if (io.showProgress)
        ctx.progress = [&](const eval::EvalBridge::Progress& p) {
            io.err << statusLine(p) << std::flush;
        };
    // Ctrl+C ends a grade under way too: a thread turns the stop descriptor
    // into the bridge's stop signal.
    int wake[2] = {-1, -1};
    // The pipe lets finish() wake the thread when no stop ever comes. Without a stop descriptor,
    // or if the pipe cannot be made, no thread runs and finish() has nothing to join.
    std::thread stopper;
    if (io.stopFd >= 0 && ::pipe2(wake, O_CLOEXEC) == 0)
        stopper = std::thread([&] {
            pollfd fds[2] = {{io.stopFd, POLLIN, 0}, {wake[0], POLLIN, 0}};
            while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
            }
            // The descriptor is only polled, not read, so it stays readable and SaveWatch::next()
            // sees the same stop. A byte on the wake pipe just ends the thread.
            if (fds[0].revents & POLLIN) stop.requestStop();
        });
    // Each return from here on has to go through this: destroying a joinable std::thread
    // terminates the program, and the thread uses `stop` and `wake` by reference.
    auto finish = [&](int status) {
        if (stopper.joinable()) {
            (void)!::write(wake[1], "x", 1);
            // Joined before the pipe is closed, as the thread may still be polling its read end.
            stopper.join();
            ::close(wake[0]);
            ::close(wake[1]);
        }
        return status;
    };

    std::optional<Verdict> last; // the last verdict with a run, for the next iterate
    for (;;) {
        const auto started = std::chrono::steady_clock::now();
        std::vector<capture::ArtifactPart> parts;
        // Only the part is moved out; loaded->modality is still needed for the grade and the
        // history.
        parts.push_back(std::move(loaded->part));
        // Without a run id there is nothing to build on, so the file gets a full grade again, with
        // modality, policy and intent.
        const bool iterate = last && last->runId;
        Verdict verdict =
            iterate ? eval::EvalBridge::iterate(ctx, *last->runId, std::move(parts),
                                                "Re-grade after fixing the flaws.", *key)
                    : eval::EvalBridge::grade(ctx, std::move(parts), loaded->modality, std::nullopt,
                                              io.env("BRINDO_POLICY_ID"), intent, *key);
        if (io.showProgress) io.err << "\r\033[K" << std::flush; // the status line goes away
        if (stop.stopRequested()) return finish(0);              // Ctrl+C: no verdict to tell
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        // Comes after the stop check, so an interrupted grade leaves no history record.
        const auto change = remember(io, verdict, path, loaded->modality, iterate, elapsed);
        auto line = verdictLine(verdict);
        if (watch) {
            // Against the last verdict of this session, else the history's.
            std::optional<history::Change> since = change;
            // Skipped if either verdict is an error, since its flaws and score say nothing about
            // the work; the history's comparison then stands.
            if (last && !last->error && !verdict.error)
                since = history::compare(last->flaws, last->score, verdict.flaws, verdict.score);
            line["change"] = changeJson(since);
        }
        // dump() would throw on invalid UTF-8 by default; here bad bytes become replacement
        // characters.
        io.out << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n'
               << std::flush;
        if (!watch) return finish(verdict.error ? 1 : 0);
        // A failed re-grade does not displace an earlier verdict: if run A succeeds and the next
        // grade fails, the save after that still iterates on A.
        if (!verdict.error || !last) last = std::move(verdict);

        // Emptying `loaded` first makes the loop wait for at least one save; it ends once a reload
        // succeeds.
        for (loaded.reset(); !loaded;) {
            switch (saves->next(io.stopFd)) {
            case SaveWatch::Event::stopped:
                return finish(0);
            case SaveWatch::Event::failed:
                io.err << "varnhold: watching " << path.string() << " failed\n";
                return finish(1);
            case SaveWatch::Event::removed:
                io.err << "varnhold: " << path.string() << " was removed\n";
                return finish(1);
            case SaveWatch::Event::saved:
                loaded =
                    load(path, givenModality, io.err); // unreadable now: wait for the next save
                break;
            }
        }
    }
}

} // namespace varnhold::launcher
