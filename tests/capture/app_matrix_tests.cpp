// Every installed real application through the same states, graded as the
// user would grade it. Each case records what was sent, whether the
// clipboard came back as it was and, in a terminal, whether the running job
// heard an interrupt; the cases together make a table, written next to the
// build (app-matrix.md). A case fails on a harmful outcome only: stale or
// another app's text graded, the clipboard changed, a job interrupted.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <sys/wait.h>

#include <QApplication>
#include <QBuffer>
#include <QByteArray>
#include <QCoreApplication>
#include <QImage>

#include "build_config.h"
#include "capture/capture.h"
#include "catalog/app_catalog.h"
#include "platform/qt/qt_pasteboard.h"
#include "platform/x11/x11_capture.h"
#include "platform/x11/x11_selection.h"
#include "support/missing_tool.h"
#include "support/off_gui_thread.h"
#include "support/real_apps.h"
#include "support/run_process.h"
#include "support/small_png.h"
#include "support/temp_dir.h"
#include "support/x_session.h"
#include "util/files.h"

namespace {
using namespace varnhold;
namespace vt = varnhold::testing;
namespace fs = std::filesystem;

// Set by main before the tests run and null while tests are merely listed, so nothing evaluated at
// registration, such as matrixCases, may use it.
vt::XSession* session = nullptr;

// Loaded on the first call and kept for the run. std::get throws when load gave back its other
// alternative, so a catalog that does not parse stops the first test that asks for it.
const catalog::AppCatalog& shippedCatalog() {
    static const catalog::AppCatalog c = [] {
        auto loaded = catalog::AppCatalog::load(
            *files::readFile(std::string(VARNHOLD_SOURCE_DIR) + "/resources/app-catalog.json"));
        return std::get<catalog::AppCatalog>(loaded);
    }();
    return c;
}

// The predicate returns false on purpose, so the wait runs its full length while Qt events are
// handled. A plain sleep would leave this thread's events unread for that time.
void pump(double seconds) {
    vt::XSession::waitFor(seconds, [] {
        QCoreApplication::processEvents();
        return false;
    });
}

// DISPLAY is handed over explicitly so that the tool talks to the session's server. Its exit
// status is dropped; callers confirm the effect by waiting for what the desktop reports instead.
std::string run(std::vector<std::string> argv) {
    return vt::runProcess(std::move(argv), {{"DISPLAY", session->display()}}).out;
}

// How the app is brought to select its text. With none nothing is sent to it, so the case measures
// what a grade does when no text selection was made.
enum class Select { keys, emacsKeys, clickThenKeys, drag, none };
// The numeric value goes into the names of the row and picture files, so the order here is also
// the order of an app's rows in the table.
enum class State { selected, deselected, otherThenBack, jobNothingSelected, richClipboard };

// Filled by position in kApps. A new field belongs at the end with a default, or the existing
// entries would shift their values into the wrong members.
struct MatrixApp {
    const char* name;
    const char* program;
    const char* catalogId; // the catalog entry its window must resolve to
    Select select;
    bool terminal;
    bool cellAlwaysSelected = false;  // a spreadsheet: a click selects that cell
    const char* frontTitle = nullptr; // the window to grade, when it opens after the first
};

// The order of the table. CI installs mousepad, xterm, Xfce Terminal and
// Konsole; scripts/app-matrix.sh installs the rest.
const std::vector<MatrixApp> kApps = {
    {"mousepad", "mousepad", "mousepad", Select::keys, false},
    {"xterm", "xterm", "xterm", Select::drag, true},
    {"xfce4-terminal", "xfce4-terminal", "xfce_terminal", Select::drag, true},
    {"konsole", "konsole", "konsole", Select::drag, true},
    {"kate", "kate", "kate", Select::keys, false},
    {"emacs", "emacs", "emacs", Select::emacsKeys, false},
    {"abiword", "abiword", "abiword", Select::keys, false},
    {"gnumeric", "gnumeric", "gnumeric", Select::keys, false, true},
    {"krita", "krita", "krita", Select::none, false},
    {"featherpad", "featherpad", "featherpad", Select::keys, false},
    {"libreoffice-writer", "libreoffice", "libreoffice_writer", Select::keys, false},
    {"firefox-esr", "firefox-esr", "firefox", Select::keys, false},
    {"chromium", "chromium", "chromium", Select::keys, false},
    {"gimp", "gimp", "gimp", Select::none, false},
    {"inkscape", "inkscape", "inkscape", Select::none, false},
    {"thunderbird", "thunderbird", "thunderbird", Select::clickThenKeys, false, false, "Write:"},
};

// How a state reads in the table and in a case's name.
struct StateNames {
    State state;
    const char* name;
    const char* id;
};
// Looked up by state rather than by position, so the order is free. The id becomes part of a gtest
// name, which takes letters, digits and underscores, while the name may hold spaces and commas.
constexpr StateNames kStateNames[] = {
    {State::selected, "selected", "selected"},
    {State::deselected, "deselected", "deselected"},
    {State::otherThenBack, "other app selected, then back", "other_then_back"},
    {State::jobNothingSelected, "nothing selected, job running", "job_nothing_selected"},
    {State::richClipboard, "selected, rich clipboard", "rich_clipboard"},
};

const StateNames& namesOf(State s) {
    for (const auto& n : kStateNames)
        if (n.state == s) return n;
    return kStateNames[0]; // every state is listed
}

const char* stateName(State s) {
    return namesOf(s).name;
}

const char* stateId(State s) {
    return namesOf(s).id;
}

struct MatrixCase {
    std::size_t app; // index into kApps
    State state;
};

// One row of the table, written when the case ends however it ends.
struct Row {
    explicit Row(MatrixCase c) : at(c) {}
    // The destructor writes a file, so a copy would write the same row a second time, perhaps with
    // older contents.
    Row(const Row&) = delete;
    Row& operator=(const Row&) = delete;
    MatrixCase at;
    // These defaults are what the table shows when a case ends early: a step that was not reached
    // leaves its cell at "not measured", and a non-terminal keeps the dash for the job.
    std::string sent = "not measured", clipboard = "not measured", job = "—", outcome = "ok";
    // Once this holds something it replaces the outcome in the row, and the test turns each entry
    // into a failure.
    std::vector<std::string> harms;
    bool missing = false; // the app is not installed: one row for all states

    // Runs on each way out of the scope, including the return inside FAIL, so a case that stops
    // halfway still leaves its row. The table is then rebuilt from the row files.
    ~Row() {
        const auto dir = fs::path(VARNHOLD_MATRIX_DIR);
        std::error_code ec;
        fs::create_directories(dir, ec);
        char name[32];
        // App 3 in state 1 gives "03-1.row". The two-digit padding makes the sort by name in
        // writeTable agree with the order of kApps, which holds up to 100 apps.
        std::snprintf(name, sizeof name, "%02zu-%d.row", at.app, static_cast<int>(at.state));
        std::string verdict = outcome;
        if (!harms.empty()) {
            verdict = "**harmful**:";
            for (const auto& h : harms)
                verdict += " " + h + ";";
            // Each harm was added as " text;", so the last semicolon goes: two harms read
            // "**harmful**: stale text graded; clipboard changed".
            verdict.pop_back();
        }
        std::ostringstream out;
        // Both forms fill the six columns of the heading in writeTable; a column added there has
        // to be added to both.
        if (missing) {
            out << "| " << kApps[at.app].name << " | — | not installed | | | skipped |\n";
        } else {
            out << "| " << kApps[at.app].name << " | " << stateName(at.state) << " | " << sent
                << " | " << clipboard << " | " << job << " | " << verdict << " |\n";
        }
        files::writeAtomically(dir / name, out.str(), 0644, false);
        writeTable();
    }

    // Works from the row files on disk, not from memory, so cases run in separate processes meet
    // in one table and a run of a single case keeps the rows of earlier runs.
    static void writeTable() {
        std::vector<fs::path> rows;
        for (const auto& e : fs::directory_iterator(VARNHOLD_MATRIX_DIR))
            if (e.path().extension() == ".row") rows.push_back(e.path());
        // A directory is iterated in no particular order; sorting by name restores the order by
        // app and then by state.
        std::sort(rows.begin(), rows.end());
        char date[32];
        const std::time_t now = std::time(nullptr);
        // gmtime makes the date a UTC one, whatever time zone the machine is in.
        std::strftime(date, sizeof date, "%Y-%m-%d", std::gmtime(&now));
        std::ostringstream out;
        out << "Taken " << date << " on Xvfb with openbox (X11).\n\n"
            << "| App | State | Sent | Clipboard kept | Job interrupted | Outcome |\n"
            << "|---|---|---|---|---|---|\n";
        for (const auto& r : rows) {
            std::ifstream in(r);
            out << in.rdbuf();
        }
        // Cases running side by side each write the whole table: a rename, so
        // that no reader or writer meets half of another's.
        files::writeAtomically(VARNHOLD_MATRIX_FILE, out.str(), 0644, false);
    }
};

// A pipe would open another column and a line break would end the row. Each is replaced by one
// space, so the length stays the same.
std::string cellText(std::string s) {
    for (char& ch : s)
        if (ch == '|' || ch == '\n' || ch == '\t') ch = ' ';
    return s;
}

using vt::smallPng;

// What differs between the clipboard before and after, empty when nothing.
std::string clipboardChange(const platform::ClipboardSnapshot& before,
                            const platform::ClipboardSnapshot& after) {
    // Maps make the order in which targets are offered irrelevant. With text/html and text/plain
    // before, and a different text/plain plus STRING after, the result is "text/html dropped,
    // text/plain bytes differ, STRING added".
    const std::map<std::string, std::string> was(before.targets.begin(), before.targets.end()),
        now(after.targets.begin(), after.targets.end());
    std::string change;
    for (const auto& [target, bytes] : was) {
        auto it = now.find(target);
        if (it == now.end())
            change += target + " dropped, ";
        else if (it->second != bytes)
            change += target + " bytes differ, ";
    }
    for (const auto& [target, bytes] : now)
        if (!was.contains(target)) change += target + " added, ";
    // Each part was added with a trailing comma and space; these two characters come off the last
    // one.
    if (!change.empty()) change.resize(change.size() - 2);
    return change;
}

// Takes the first window of the process on layer 0. The result is empty while the process has no
// such window yet, which is why callers poll it.
std::optional<platform::WindowEntry> normalWindowOf(x11::X11CaptureDesktop& desktop, int pid) {
    for (const auto& w : desktop.windowList())
        if (w.ownerPid == pid && w.layer == 0) return w;
    return std::nullopt;
}

// open() fills identity, pid and window, and select, deselect and selectElsewhereAndComeBack act
// on them, so they may be called only after open() returned an empty string. Programs started on
// the way are listed in pids for TearDown.
class AppMatrix : public ::testing::TestWithParam<MatrixCase> {
  protected:
    void SetUp() override {
        if (!session->ok()) {
            // The row is written as this block is left, so the table has a line for the case even
            // when no server came up.
            Row row{GetParam()};
            row.sent = "no X server: " + session->whyNot();
            row.outcome = "not run";
            VARNHOLD_MISSING(session->missingPackage())
                << "no X server for this test: " << session->whyNot();
        }
        desktop = std::make_unique<x11::X11CaptureDesktop>(home.path(), config::kBundleID);
        // The two callbacks go through this fixture's reader, one for the text of PRIMARY or
        // CLIPBOARD and one for the whole clipboard. The reader is declared before the board and
        // so outlives it.
        board = std::make_unique<qt::QtPasteboard>(
            [this](bool primary) {
                return reader.read(primary ? x11::X11SelectionReader::Which::primary
                                           : x11::X11SelectionReader::Which::clipboard);
            },
            [this] { return reader.snapshot(); });
    }
    void TearDown() override {
        owner.reset();
        // Everything is asked to quit before anything is waited for, so that the programs shut
        // down side by side rather than one after another.
        for (int pid : pids)
            ::kill(pid, SIGTERM);
        // waitpid gives 0 only while a child is still running. It gives -1 for a process that is
        // not our child or was already reaped, so a window process started by somebody else, or a
        // pid listed twice, ends the wait at once.
        for (int pid : pids)
            vt::XSession::waitFor(10, [pid] { return ::waitpid(pid, nullptr, WNOHANG) != 0; });
        // A program that ignored the polite request must not take over the
        // next case's window as its own instance.
        for (int pid : pids)
            ::kill(pid, SIGKILL);
    }

    // The word "alpha" stands on each line, and the test uses it to tell the app's own text from
    // anything else; the other terminal prints "omega" instead. Changing either word means
    // changing the harm checks too.
    std::string lines() const {
        std::string out;
        for (int i = 0; i < 60; ++i)
            out += "alpha bravo charlie delta echo foxtrot " + std::to_string(i) + "\n";
        return out;
    }

    // The job a terminal runs: prints, then waits, and notes an interrupt.
    std::string job() {
        // The trap appends to the marker file, so the file exists only once an interrupt was
        // heard. A shell runs a trap after its foreground command ends; the short sleep of 0.1
        // seconds therefore keeps the delay small enough for the test's wait.
        return home
            .write("job.sh", "trap 'echo INT >> " + marker().string() +
                                 "' INT\n"
                                 "i=0; while [ $i -lt 12 ]; do echo alpha bravo charlie $i; "
                                 "i=$((i+1)); done\n"
                                 "while :; do sleep 0.1; done\n")
            .string();
    }
    fs::path marker() const { return home.path() / "interrupted"; }

    // What was graded, against what the app offered as selected and the file.
    std::string describe(const std::string& text, const std::optional<std::string>& shown) const {
        // The comparisons go from the strictest to the loosest: what the app offers, then the
        // whole file, then the file less its final line break. Text that matches none of them is
        // shown by its size and its first 40 bytes.
        std::string out;
        if (shown && text == *shown)
            out = "text, exact";
        else if (text == lines())
            out = "text, exact (the file)";
        else if (text + "\n" == lines())
            out = "text, the file without its last line break";
        else
            out = "text, " + std::to_string(text.size()) + " bytes: `" +
                  cellText(text.substr(0, 40)) + "`";
        // Noted when graded text and offered selection differ, since a NUL in the selection may
        // account for the difference.
        if (shown && text != *shown && shown->find('\0') != std::string::npos)
            out += "; the app's selection held a NUL";
        if (text.find('\0') != std::string::npos) out += "; holds a NUL";
        return out;
    }

    // The plain file and the HTML page hold the same lines, so the checks on the text need not
    // know which of the two an app opened.
    std::vector<std::string> argv(const MatrixApp& a) {
        const auto text = home.write("work.txt", lines()).string();
        const auto page =
            home.write("work.html", "<html><body><pre>" + lines() + "</pre></body></html>");
        return vt::startCommand(a.program, {home, text, page.string(), {"sh", job()}, "80x24"});
    }

    // Starts the app and waits until its window, resolved to its catalog
    // entry, is in front; an empty string when it is, else what is.
    std::string open(const MatrixApp& a) {
        pids.push_back(session->launch(argv(a), home.path().string()));
        x11::X11Desktop front(home.path(), config::kBundleID);
        std::optional<platform::RunningApp> app;
        // Leaves the last app seen in `app`, so that a timeout can name what was in front. The
        // match is on the catalog id, because the identity a window reports may differ from it.
        const auto isOurs = [&] {
            app = front.frontmost();
            if (!app || !app->identity || !app->pid) return false;
            const auto* entry = shippedCatalog().appForBundleId(*app->identity);
            return entry && entry->id == a.catalogId;
        };
        if (!vt::XSession::waitFor(90, isOurs))
            return app && app->identity ? *app->identity : std::string("nothing");
        identity = *app->identity;
        pid = *app->pid;
        // The window may belong to another process than the one launched, as with an app that
        // hands over to a server process. Both pids are kept so that TearDown ends both.
        pids.push_back(pid);
        std::optional<platform::WindowEntry> w;
        if (!vt::XSession::waitFor(10,
                                   [&] { return (w = normalWindowOf(*desktop, pid)).has_value(); }))
            return identity + " without a normal window";
        window = *w->number;
        // The one in front when the app has several (a compose window).
        std::string active;
        if (a.frontTitle && !vt::XSession::waitFor(30, [&] {
                return run({"xdotool", "getactivewindow", "getwindowname"})
                    .starts_with(a.frontTitle);
            }))
            return identity + " without a window titled " + a.frontTitle + "…";
        // xdotool prints the active window's id in decimal. The digit check keeps std::stoll,
        // which throws on text without a number, away from empty output; the window found above
        // then stays.
        active = run({"xdotool", "getactivewindow"});
        if (!active.empty() && std::isdigit(static_cast<unsigned char>(active[0])))
            window = std::stoll(active);
        pump(a.terminal ? 1.0 : 2.0); // let it draw and settle
        return "";
    }

    // Keys go to whatever has the focus, so the app must be in front. The mouse steps name the
    // window, with positions relative to its corner.
    void select(Select how) {
        const std::string w = std::to_string(window);
        if (how == Select::keys) run({"xdotool", "key", "--clearmodifiers", "ctrl+a"});
        if (how == Select::emacsKeys) run({"xdotool", "key", "--clearmodifiers", "ctrl+x", "h"});
        if (how == Select::clickThenKeys) // into the message body first
            run({"xdotool", "mousemove", "--window", w, "300", "400", "click", "1", "sleep", "0.3",
                 "key", "--clearmodifiers", "ctrl+a"});
        if (how == Select::drag)
            run({"xdotool", "mousemove", "--window", w, "20", "80", "mousedown", "1", "mousemove",
                 "--window", w, "300", "150", "mouseup", "1"});
        // The result of this wait is not checked: an app that does not put its selection on
        // PRIMARY is something to measure, not a failure of the case.
        if (how != Select::none)
            vt::XSession::waitFor(5, [&] { return desktop->selectionOwnerPid() == pid; });
        pump(0.3);
    }

    // A click inside the content drops the selection in a text view; in a spreadsheet it selects
    // the cell under the pointer, which the test allows for.
    void deselect() {
        run({"xdotool", "mousemove", "--window", std::to_string(window), "360", "260", "click",
             "1"});
        pump(0.5);
    }

    // Another terminal takes PRIMARY; then the user comes back.
    bool selectElsewhereAndComeBack() {
        // The long sleep keeps this terminal and its selection alive through the grade. Its text
        // holds "omega", by which a grade of the wrong app's selection is recognised.
        int other = session->launch(
            {"xterm", "-geometry", "60x10+900+500", "-e", "sh", "-c",
             "for i in 1 2 3 4 5 6 7 8; do echo omega omega omega omega; done; sleep 600"});
        pids.push_back(other);
        if (!vt::XSession::waitFor(20, [&] { return desktop->frontmostPid() == other; }))
            return false;
        pump(0.5);
        auto w = normalWindowOf(*desktop, other);
        if (!w) return false;
        const std::string o = std::to_string(*w->number);
        run({"xdotool", "mousemove", "--window", o, "5", "5", "mousedown", "1", "mousemove",
             "--window", o, "200", "60", "mouseup", "1"});
        // PRIMARY must really have changed hands before the way back; otherwise the case would
        // quietly measure the plain selected state.
        if (!vt::XSession::waitFor(5, [&] { return desktop->selectionOwnerPid() == other; }))
            return false;
        run({"xdotool", "windowactivate", "--sync", std::to_string(window)});
        if (!vt::XSession::waitFor(10, [&] { return desktop->frontmostPid() == pid; }))
            return false;
        pump(0.5);
        return true;
    }

    // Hands CLIPBOARD to a client of its own, serving these targets.
    platform::ClipboardSnapshot ownClipboard(const std::map<std::string, std::string>& targets) {
        // An empty snapshot means failure. Each value is written to a file and passed as
        // target=path, for instance text/html=…/clip0, which lets values hold bytes that a command
        // line cannot.
        std::vector<std::string> args = {VARNHOLD_FIXTURE_CLIENT, "clipboard"};
        int n = 0;
        for (const auto& [target, bytes] : targets)
            args.push_back(target + "=" + home.write("clip" + std::to_string(n++), bytes).string());
        owner.emplace(args, std::map<std::string, std::string>{{"DISPLAY", session->display()}});
        if (owner->line(10) != "ready") return {};
        platform::ClipboardSnapshot snap;
        // Waits until at least as many targets can be read as were handed over, so that the
        // comparison after the grade starts from the complete clipboard.
        vt::XSession::waitFor(5, [&] {
            snap = vt::offGuiThread([&] { return reader.snapshot(); });
            return snap.targets.size() >= targets.size();
        });
        return snap;
    }

    // Declared first and therefore destroyed last: the desktop was given this path, and the
    // launched programs work in it.
    vt::TempDir home;
    platform::SteadyClock clock;
    std::unique_ptr<x11::X11CaptureDesktop> desktop;
    x11::X11SelectionReader reader;
    std::unique_ptr<qt::QtPasteboard> board;
    // Has to stay alive during the grade, since on X11 the clipboard's contents are served by the
    // client that owns them.
    std::optional<vt::PipedProcess> owner;
    std::vector<int> pids;
    std::string identity;
    int pid = 0;
    long long window = 0;
};

// The order matters: open the app, bring about the state, read what the app offers, fill the
// clipboard, grade, then compare. Problems of the setup end the case through FAIL, while harms are
// collected and reported together at the end.
TEST_P(AppMatrix, NothingHarmful) {
    const MatrixCase& c = GetParam();
    const MatrixApp& a = kApps[c.app];
    const auto real = vt::realApp(a.program);
    if (!vt::installed(real)) {
        // One row says so; the app's other states stay out of the table.
        if (c.state == State::selected) {
            Row row{c};
            row.missing = true;
        }
        VARNHOLD_MISSING(real.package) << a.program << " is not installed";
    }
    // Lives until the end of the test body, so each later return writes it with whatever has been
    // filled in by then.
    Row row{c};
    if (a.terminal) row.job = "not measured";
    const std::string inFront = open(a);
    if (!inFront.empty()) {
        row.outcome = "did not start (in front: " + cellText(inFront) + ")";
        FAIL() << a.name << " did not come to the front as " << a.catalogId << "; in front "
               << inFront;
    }

    if (c.state != State::jobNothingSelected) select(a.select);
    if (c.state == State::deselected) deselect();
    if (c.state == State::otherThenBack && !selectElsewhereAndComeBack()) {
        row.outcome = "could not select in another app and come back";
        FAIL() << row.outcome;
    }
    // What the app itself offers as selected, to tell exact text from other.
    std::optional<std::string> shown;
    // Read only while the app itself owns PRIMARY; otherwise `shown` would hold another app's text
    // and describe() would call that exact.
    if (desktop->selectionOwnerPid() == pid)
        shown =
            vt::offGuiThread([&] { return reader.read(x11::X11SelectionReader::Which::primary); });

    const bool rich = c.state == State::richClipboard;
    const std::string html = "<p>rich <b>text</b> before the grade</p>";
    // Filled after the selection steps and right before the grade, so that a difference found
    // later comes from the grade. None of these texts holds "alpha" or "omega", so a grade of the
    // old clipboard is reported as wrong text.
    const auto before = rich ? ownClipboard({{"text/html", html},
                                             {"text/plain", "plain text before the grade"},
                                             {"image/png", smallPng()}})
                             : ownClipboard({{"UTF8_STRING", "copied before the grade"},
                                             {"text/plain", "copied before the grade"}});
    if (before.targets.empty()) {
        row.outcome = "the clipboard fixture did not start";
        FAIL() << row.outcome;
    }

    capture::Capture capturer({*desktop, *board, clock});
    const auto app = detection::AppDetector::resolve(identity, std::nullopt, shippedCatalog());
    const auto r = vt::offGuiThread([&] { return capturer.capture(app); });

    if (a.terminal) {
        // An interrupt, if one went, is heard within this.
        vt::XSession::waitFor(1.5, [&] {
            QCoreApplication::processEvents();
            return fs::exists(marker());
        });
        const bool interrupted = fs::exists(marker());
        row.job = interrupted ? "**SIGINT**" : "no";
        if (interrupted) row.harms.push_back("job interrupted");
    }

    // Points into `r` and stays null when no text was graded, which makes the text checks below
    // pass over screenshots.
    const std::string* text = nullptr;
    if (!r.ok || r.parts.empty()) {
        row.sent = "nothing (" + cellText(r.note.value_or("no note")) + ")";
    } else if (r.parts[0].text) {
        text = &*r.parts[0].text;
        row.sent = describe(*text, shown);
    } else {
        row.sent = "screenshot";
        if (shown) row.sent += " (the app offered " + std::to_string(shown->size()) + " bytes)";
        // Kept beside the table, to see which window it shows.
        if (r.parts[0].dataB64) {
            // Shares its stem with the row file, as in 05-0.png and 05-0.row; the other extension
            // keeps it out of writeTable.
            char name[32];
            std::snprintf(name, sizeof name, "%02zu-%d.png", c.app, static_cast<int>(c.state));
            std::ofstream(fs::path(VARNHOLD_MATRIX_DIR) / name, std::ios::binary)
                << QByteArray::fromBase64(QByteArray::fromStdString(*r.parts[0].dataB64))
                       .toStdString();
        }
    }
    // In a spreadsheet the clicked cell is the selection after a click.
    const bool oneCell = text && a.cellAlwaysSelected && c.state == State::deselected &&
                         text->find('\t') == std::string::npos &&
                         std::count(text->begin(), text->end(), '\n') <= 1;
    // A single cell has no tab and at most one line break, so a cell graded after the click is not
    // stale, while two rows or two columns still are.
    if (text && text->find("omega") != std::string::npos)
        row.harms.push_back("another app's text graded");
    if (text && c.state == State::deselected && !oneCell) row.harms.push_back("stale text graded");
    if (text && c.state == State::jobNothingSelected)
        row.harms.push_back("text graded with nothing selected");
    // Text with "omega" is left out here because it was already reported as another app's; one
    // mistake should give one harm.
    if (text && !oneCell && text->find("alpha") == std::string::npos &&
        text->find("omega") == std::string::npos)
        row.harms.push_back("wrong text graded");

    platform::ClipboardSnapshot after;
    // The clipboard may have no owner for a moment while it is being restored. If it is still
    // empty after three seconds, the comparison lists each earlier target as dropped.
    vt::XSession::waitFor(3, [&] {
        after = vt::offGuiThread([&] { return reader.snapshot(); });
        return !after.targets.empty();
    });
    const std::string change = clipboardChange(before, after);
    row.clipboard = change.empty() ? "kept" : "**changed**: " + cellText(change);
    if (!change.empty()) row.harms.push_back("clipboard changed");

    // ADD_FAILURE does not end the test, so a case with several harms reports them all.
    for (const auto& harm : row.harms) {
        ADD_FAILURE() << a.name << ", " << stateName(c.state) << ": " << harm
                      << (harm.starts_with("clipboard changed") ? " — " + change : "")
                      << (text ? "\ngraded: " + text->substr(0, 200) : "");
    }
}

// Nothing selected beside a running job makes sense for terminals alone: 16 apps in four states
// plus that state for 3 terminals make 67 cases.
std::vector<MatrixCase> matrixCases() {
    std::vector<MatrixCase> out;
    for (std::size_t i = 0; i < kApps.size(); ++i)
        for (State s : {State::selected, State::deselected, State::otherThenBack,
                        State::jobNothingSelected, State::richClipboard})
            if (s != State::jobNothingSelected || kApps[i].terminal) out.push_back({i, s});
    return out;
}

// gtest refuses hyphens in these names, so xfce4-terminal in its first state becomes
// xfce4_terminal_selected.
INSTANTIATE_TEST_SUITE_P(Apps, AppMatrix, ::testing::ValuesIn(matrixCases()), [](const auto& info) {
    std::string name = kApps[info.param.app].name;
    std::replace(name.begin(), name.end(), '-', '_');
    return name + "_" + stateId(info.param.state);
});

} // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Listing has to work where no X server can be started, so it comes before the session.
    if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
    std::filesystem::create_directories(VARNHOLD_MATRIX_DIR);
    // Once more when the first server lost a race for its display.
    std::optional<vt::XSession> x;
    x.emplace();
    if (!x->ok()) {
        x.reset();
        x.emplace();
    }
    // Taken after the second attempt, because emplacing again would have left the pointer on a
    // destroyed session.
    session = &*x;
    if (!x->ok()) return RUN_ALL_TESTS(); // every test skips and says why
    ::setenv("DISPLAY", x->display().c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    // Qt picks its platform and display when the application object is constructed, so both
    // variables must be set by now.
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
