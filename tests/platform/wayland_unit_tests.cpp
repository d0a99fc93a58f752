/*
 * Checks the Wayland session code without a running compositor: window identity, the parsers for
 * sway's and Hyprland's JSON, the account of what a compositor offers, the pasteboard, the choice
 * of window and selection owner, and the PNG encoding of window pictures. Suites with many cases
 * use a table: a case struct, a fixture parameterised on it, TEST_P bodies that read GetParam(),
 * and an INSTANTIATE_TEST_SUITE_P list of named rows. Outside resources are replaced by local
 * ones, such as a temporary directory for /proc, FakePort for the clipboard and a memfd for a
 * shared buffer. Each test builds its own, so no state passes from one to the next. What the tests
 * do share is constant data and small builders: kEntries, the Globals functions, windowOf and
 * patternAt.
 */
#include <gtest/gtest.h>

#include <fstream>

#include <sys/mman.h>
#include <unistd.h>

#include <QBuffer>
#include <QImage>

#include "platform/linux/identity.h"
#include "platform/wayland/compositor_ipc.h"
#include "platform/wayland/data_control_pasteboard.h"
#include "platform/wayland/png_picture_sink.h"
#include "platform/wayland/screencopy.h"
#include "platform/wayland/session_capture.h"
#include "platform/wayland/session_desktop.h"
#include "platform/wayland/wayland_identity.h"
#include "support/temp_dir.h"

namespace {
using namespace varnhold;
using namespace varnhold::wayland;
namespace vt = varnhold::testing;

// --- identity of native windows --------------------------------------------

const std::vector<xdg::DesktopEntry> kEntries = {
    {"org.xfce.mousepad", "Mousepad", "", "mousepad", ""},
    {"foot", "Foot", "", "foot", ""},
    {"org.gnome.TextEditor", "Text Editor", "", "gnome-text-editor", ""},
    {"code", "Visual Studio Code", "Code", "code", ""},
};

// One window and the identity expected for it. An empty executable makes the test pass no pid at
// all, which is different from a pid whose process cannot be read.
struct IdentityCase {
    const char* name;
    std::string appId;
    std::string executable; // of the window's process; empty: no pid known
    std::string identity, display;
};

class NativeIdentity : public ::testing::TestWithParam<IdentityCase> {};

// Builds a miniature /proc holding only 4242/exe, so the window's program is found from that link
// and not from a real process. The number is arbitrary, but the pid and the directory name must
// agree.
TEST_P(NativeIdentity, Resolves) {
    const auto& c = GetParam();
    vt::TempDir proc;
    std::optional<int> pid;
    if (!c.executable.empty()) {
        pid = 4242;
        std::filesystem::create_directories(proc.path() / "4242");
        // Creating a symlink does not check its target, so the programs need not be installed
        // where the test runs.
        std::filesystem::create_symlink("/usr/bin/" + c.executable, proc.path() / "4242/exe");
    }
    // Two steps: windowFacts gathers what the window and its process tell, then resolveIdentity
    // picks the entry. Both get the same kEntries, and a case fails if either step loses the
    // match.
    const auto facts = windowFacts(c.appId, pid, kEntries, proc.path());
    const auto id = xdg::resolveIdentity(facts, kEntries, 1, "app.varnhold.Companion");
    EXPECT_EQ(id.identity, c.identity);
    EXPECT_EQ(id.name, c.display);
}

// The Code row matches the entry's fourth field, as its executable, electron, matches no entry.
// The last row matches nothing, so the app id serves as both identity and display name. Row names
// become part of the test names, so gtest needs them unique within the suite and made of letters,
// digits and underscores only.
INSTANTIATE_TEST_SUITE_P(
    Windows, NativeIdentity,
    ::testing::Values(
        // mousepad's app_id is its program name, not its desktop entry.
        IdentityCase{"mousepad_by_its_process", "mousepad", "mousepad", "org.xfce.mousepad",
                     "Mousepad"},
        IdentityCase{"mousepad_without_pid", "mousepad", "", "org.xfce.mousepad", "Mousepad"},
        IdentityCase{"app_id_names_the_entry", "org.gnome.TextEditor", "gnome-text-editor",
                     "org.gnome.TextEditor", "Text Editor"},
        IdentityCase{"app_id_as_window_class", "Code", "electron", "code", "Visual Studio Code"},
        IdentityCase{"unknown_app_keeps_its_app_id", "org.example.Tool", "tool", "org.example.Tool",
                     "org.example.Tool"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- sway's tree --------------------------------------------------------------

TEST(SwayTree, ReadsWindowsWithTheirContentRectangle) {
    // One tiled native window and one floating XWayland window, so the parser has to descend
    // through both nodes and floating_nodes. The output and workspace nodes around them must not
    // be reported as windows.
    const auto views = parseSwayTree(R"({"type":"root","nodes":[{"type":"output","nodes":[
      {"type":"workspace","nodes":[
        {"type":"con","pid":10,"app_id":"mousepad","name":"notes","shell":"xdg_shell","focused":true,
         "visible":true,"rect":{"x":0,"y":25,"width":640,"height":775},
         "window_rect":{"x":2,"y":0,"width":636,"height":773},"nodes":[]}],
       "floating_nodes":[
        {"type":"floating_con","pid":11,"app_id":null,"name":"xterm","shell":"xwayland","window":4194317,
         "window_properties":{"class":"XTerm"},"focused":false,"visible":false,
         "rect":{"x":100,"y":100,"width":300,"height":200},"window_rect":{"x":0,"y":0,"width":300,"height":200}}]}]}]})");
    ASSERT_TRUE(views);
    ASSERT_EQ(views->size(), 2u);
    // The rectangle is the content without decorations: window_rect is relative to rect, so x is 0
    // + 2 = 2, y is 25 + 0 = 25, and the size 636 × 773 comes from window_rect alone.
    EXPECT_EQ(
        (*views)[0],
        (SwayView{10, "mousepad", "notes", false, std::nullopt, true, true, {2, 25, 636, 773}}));
    // The app_id is null here, so the class from window_properties takes its place. The X window
    // number is kept as well, which the native window does not have.
    EXPECT_EQ(
        (*views)[1],
        (SwayView{11, "XTerm", "xterm", true, 4194317ul, false, false, {100, 100, 300, 200}}));
}

// --- Hyprland's client list ------------------------------------------------------

TEST(HyprlandClients, ReadsMappedWindowsWithTheirRectangle) {
    // Four clients, of which the unmapped "ghost" must be dropped. A hidden window stays in the
    // list and is only marked as not visible.
    const auto views = parseHyprClients(R"([
      {"address":"0x1","mapped":true,"hidden":false,"at":[10,40],"size":[800,600],
       "class":"mousepad","title":"notes","pid":31,"xwayland":false,"focusHistoryID":0},
      {"address":"0x2","mapped":true,"hidden":true,"at":[0,0],"size":[300,200],
       "class":"XTerm","title":"xterm","pid":32,"xwayland":true,"focusHistoryID":1},
      {"address":"0x3","mapped":false,"at":[0,0],"size":[1,1],"class":"ghost","pid":33},
      {"address":"0x4","mapped":true,"at":[5],"size":"big","class":"odd","title":"","pid":-1}])");
    ASSERT_TRUE(views);
    // The size is asserted, not just expected, because the indexing below would run past the end
    // of a shorter vector.
    ASSERT_EQ(views->size(), 3u);
    // focusHistoryID 0 is what marks the focused window; the next client has 1 and is not focused.
    // at and size go straight into the rectangle, with no offset to add as in sway's tree.
    EXPECT_EQ(
        (*views)[0],
        (SwayView{31, "mousepad", "notes", false, std::nullopt, true, true, {10, 40, 800, 600}}));
    // The client is on XWayland, yet its X window stays nullopt, since this JSON carries no X
    // window number. hidden turns into visible = false.
    EXPECT_EQ((*views)[1],
              (SwayView{32, "XTerm", "xterm", true, std::nullopt, false, false, {0, 0, 300, 200}}));
    // Nothing to trust in the last one but its class.
    EXPECT_EQ((*views)[2],
              (SwayView{std::nullopt, "odd", "", false, std::nullopt, false, true, {}}));
    // "{}" and "null" are valid JSON but not a client list, so they give nullopt just like text
    // that does not parse.
    for (const char* bad : {"", "{}", "[", "null"})
        EXPECT_EQ(parseHyprClients(bad), std::nullopt) << bad;
}

// The instance name becomes a path component, so names that are empty, climb upwards or contain a
// slash give an empty string. So does a well-formed name with no directory behind it.
TEST(HyprlandClients, SocketStaysInsideItsDirectory) {
    vt::TempDir runtime;
    std::filesystem::create_directories(runtime.path() / "hypr/abc_1");
    // A plain empty file is enough: the lookup is expected to return the path without connecting
    // to it.
    std::ofstream(runtime.path() / "hypr/abc_1/.socket.sock");
    EXPECT_EQ(hyprSocket(runtime.path().string(), "abc_1"),
              (runtime.path() / "hypr/abc_1/.socket.sock").string());
    for (const char* bad : {"", "..", "../abc_1", "abc_1/x", "absent"})
        EXPECT_EQ(hyprSocket(runtime.path().string(), bad), "") << bad;
}

// Searches the tree for an X window number and returns the id of the container holding it. Number
// 4194317 is in a floating node, so the answer is 12; "window":null on container 7 matches
// nothing, and container 13 shows that a node may lack a nodes list.
TEST(SwayTree, FindsTheContainerOfAnXWindow) {
    const char* tree = R"({"id":1,"nodes":[{"id":4,"nodes":[{"id":7,"window":null,"nodes":[]}],
      "floating_nodes":[{"id":12,"window":4194317,"nodes":[]},{"id":13,"window":99}]}]})";
    EXPECT_EQ(swayContainerOf(tree, 4194317), 12);
    EXPECT_EQ(swayContainerOf(tree, 99), 13);
    EXPECT_EQ(swayContainerOf(tree, 5), std::nullopt);
    EXPECT_EQ(swayContainerOf("not json", 99), std::nullopt);
}

TEST(SwayTree, RefusesWhatIsNotATree) {
    for (const char* bad : {"", "[1,2]", "{\"nodes\":", "null"})
        EXPECT_EQ(parseSwayTree(bad), std::nullopt) << bad;
    // Wrong types inside are skipped, not fatal.
    const auto odd =
        parseSwayTree(R"({"nodes":[{"pid":"12","app_id":5},{"pid":-1}],"floating_nodes":7})");
    // nullopt and an empty list mean different things: the first says the text was no tree, the
    // second that a tree held no usable window. Here the pids are a string and a negative number,
    // and floating_nodes is a number, so nothing is left to report.
    ASSERT_TRUE(odd);
    EXPECT_TRUE(odd->empty());
}

// --- what the compositor offers -------------------------------------------------

struct OfferCase {
    const char* name;
    Globals globals;
    // Whether the compositor's own IPC gives window rectangles. It is passed beside the globals
    // because it is not one of them.
    bool geometry;
    // The whole status line, compared exactly, so a change of wording in describeSession has to be
    // repeated in the rows below.
    std::string line;
    std::vector<std::string> lacking; // what the panel's note must name
};

class SessionOffer : public ::testing::TestWithParam<OfferCase> {};

// Runs the globals through capabilitiesOf and describeSession together. The rows therefore check
// both the decision about what works and the sentence that reports it.
TEST_P(SessionOffer, SaysWhatWorksAndWhatIsMissing) {
    EXPECT_EQ(describeSession(capabilitiesOf(GetParam().globals, GetParam().geometry)),
              GetParam().line);
}

TEST_P(SessionOffer, PanelNamesWhatIsMissing) {
    const auto note = shortfallNote(capabilitiesOf(GetParam().globals, GetParam().geometry));
    // An empty lacking list means that no note may appear at all, not that the note's wording goes
    // unchecked.
    if (GetParam().lacking.empty()) {
        EXPECT_EQ(note, std::nullopt);
        return;
    }
    ASSERT_TRUE(note);
    // Looks only for fragments, so the note may be worded more freely than the status line.
    // Printing the note on failure shows what it said instead.
    for (const auto& what : GetParam().lacking)
        EXPECT_NE(note->find(what), std::string::npos) << *note;
    EXPECT_NE(note->find("Apps on XWayland still work."), std::string::npos) << *note;
}

// Everything a wlroots compositor contributes in these cases. The KDE members plasmaWindows and
// fakeInput keep their defaults, so the sway row passes through the wlr protocols alone.
Globals swayGlobals() {
    Globals g;
    g.foreignToplevel = g.dataControl = g.primaryControl = g.screencopy = g.virtualKeyboard =
        g.seat = g.shm = true;
    return g;
}

Globals kwinGlobals() { // as KWin 5.27 offers them to a program it has not authorised
    Globals g;
    g.dataControl = g.primaryControl = g.seat = g.shm = true;
    return g;
}

// Builds on kwinGlobals, so the two KWin rows differ in exactly these two members: the window list
// and the fake input that make the front app and the copy shortcut available.
Globals kwinAuthorised() { // with the desktop entry's X-KDE-Wayland-Interfaces
    Globals g = kwinGlobals();
    // screencopy stays unset and the row passes geometry as false, yet it expects window
    // screenshots and no note, because KWin's ScreenShot2 takes the picture. Neither screencopy
    // nor geometry may therefore be treated as required once the Plasma window list is there.
    g.plasmaWindows = g.fakeInput = true;
    return g;
}

// The first two rows differ only in geometry. Without it the screenshot covers the window's whole
// output, which is reported as a shortfall although every protocol is present.
INSTANTIATE_TEST_SUITE_P(
    Compositors, SessionOffer,
    ::testing::Values(
        OfferCase{"sway",
                  swayGlobals(),
                  true,
                  "varnhold: Wayland session: native windows through the compositor (front app, "
                  "primary selection, "
                  "clipboard, copy shortcut, window screenshot); XWayland windows through X11",
                  {}},
        OfferCase{"wlroots_without_geometry",
                  swayGlobals(),
                  false,
                  "varnhold: Wayland session: native windows through the compositor (front app, "
                  "primary selection, "
                  "clipboard, copy shortcut, screenshot of the window's output); no window "
                  "geometry from the compositor (sway's or Hyprland's IPC): a screenshot of a "
                  "native window holds its whole screen; falling back to X11 (XWayland windows "
                  "only) there",
                  {"a screenshot of a native window holds its whole screen"}},
        OfferCase{"kwin_unauthorised",
                  kwinGlobals(),
                  false,
                  "varnhold: Wayland session: native windows through the compositor (primary "
                  "selection, clipboard); "
                  "no zwlr_foreign_toplevel_manager_v1 or org_kde_plasma_window_management (KWin "
                  "offers the latter "
                  "only to programs whose desktop entry lists it in X-KDE-Wayland-Interfaces): "
                  "native Wayland "
                  "windows are not seen; no zwp_virtual_keyboard_manager_v1 or "
                  "org_kde_kwin_fake_input: no copy "
                  "shortcut for native windows; no zwlr_screencopy_manager_v1: no screenshots of "
                  "native windows; falling back to X11 (XWayland "
                  "windows only) there",
                  {"org_kde_plasma_window_management", "X-KDE-Wayland-Interfaces",
                   "org_kde_kwin_fake_input", "zwlr_screencopy_manager_v1"}},
        OfferCase{"kwin_authorised",
                  kwinAuthorised(),
                  false,
                  "varnhold: Wayland session: native windows through the compositor (front app, "
                  "primary selection, "
                  "clipboard, copy shortcut, window screenshot through KWin's ScreenShot2); "
                  "XWayland windows "
                  "through X11",
                  {}},
        OfferCase{
            "no_data_control",
            [] {
                // Takes away only the two selection members from the full set. Front app, shortcut
                // and screenshot must still be offered, so one missing protocol does not switch
                // off the others.
                Globals g = swayGlobals();
                g.dataControl = g.primaryControl = false;
                return g;
            }(),
            true,
            "varnhold: Wayland session: native windows through the compositor (front app, copy "
            "shortcut, "
            "window screenshot); "
            "no zwlr_data_control_manager_v1: selections of native windows cannot be read; falling "
            "back to X11 "
            "(XWayland windows only) there",
            {"no zwlr_data_control_manager_v1: selections of native windows cannot be read"}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- the clipboard put back whole ----------------------------------------------

class FakePort final : public ClipboardPort {
  public:
    // Counts changes from either side, as both set and copiedElsewhere raise it. Code that
    // compares two values therefore sees its own writes too.
    long changes() override { return generation; }
    // Counts every call, even one that finds nothing. An empty clipboard is reported as nullopt,
    // not as contents with no items.
    std::optional<ClipboardContents> read() override {
        ++wholeReads;
        return clipboard.items.empty() ? std::nullopt : std::optional(clipboard);
    }
    // Goes around read on purpose: wholeReads stays at 0 when a caller fetches the text alone.
    std::optional<std::string> readText() override { return clipboard.text(); }
    std::optional<std::string> readPrimary() override { return primary; }
    bool set(const ClipboardContents& c) override {
        clipboard = c;
        ++generation;
        return true;
    }
    // Another program copies.
    void copiedElsewhere(ClipboardContents c) {
        // Replaces the contents without going through the pasteboard, as a copy made by another
        // program would.
        clipboard = std::move(c);
        ++generation;
    }
    ClipboardContents clipboard;
    std::optional<std::string> primary;
    long generation = 0;
    int wholeReads = 0;
};

// What a text capture does with the pasteboard around its copy shortcut.
std::optional<std::string> captureCopy(platform::Pasteboard& board, FakePort& port,
                                       const ClipboardContents& copy) {
    // The order matters: the snapshot has to be taken before the copy replaces the contents, and
    // the copied text has to be read before restore overwrites it.
    const auto saved = board.snapshot();
    port.copiedElsewhere(copy);
    auto copied = board.string();
    board.restore(saved);
    return copied;
}

// The same words under two type names, as one copy can offer its text more than once. The capture
// must still return them a single time.
const ClipboardContents kCopied = {
    {{"text/plain;charset=utf-8", "selected words"}, {"UTF8_STRING", "selected words"}}};

struct RestoreCase {
    const char* name;
    ClipboardContents before;
};

class ClipboardRestore : public ::testing::TestWithParam<RestoreCase> {};

// Compares the whole clipboard after the capture with the one before, so types, data and order
// must all come back. The captured text is checked as well, as restoring too early would lose it.
TEST_P(ClipboardRestore, PutsBackEveryType) {
    FakePort port;
    port.clipboard = GetParam().before;
    DataControlPasteboard board(port);
    EXPECT_EQ(captureCopy(board, port, kCopied), "selected words");
    EXPECT_EQ(port.clipboard, GetParam().before);
}

INSTANTIATE_TEST_SUITE_P(
    Clipboards, ClipboardRestore,
    ::testing::Values(
        RestoreCase{"text_html_and_image",
                    {{{"text/plain;charset=utf-8", "mine"},
                      {"text/html", "<i>mine</i>"},
                      {"image/png", "PNG"}}}},
        // No text at all: the image must come back, not an empty clipboard.
        RestoreCase{"image_only", {{{"image/png", "\x89PNG"}}}},
        // The user had copied the very words: the earlier clipboard wins, not the copy.
        RestoreCase{"same_text_as_the_copy",
                    {{{"text/plain;charset=utf-8", "selected words"},
                      {"text/html", "<b>selected words</b>"}}}},
        // Nothing before: nothing after, not our copy left behind.
        RestoreCase{"empty", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The image comes first and plain text last here, so a snapshot that sorted the types or put text
// in front would fail.
TEST(ClipboardSnapshot, KeepsTheOwnersTypesInItsOrder) {
    FakePort port;
    port.clipboard = {{{"image/png", "\x89PNG"}, {"text/html", "<i>x</i>"}, {"text/plain", "x"}}};
    DataControlPasteboard board(port);
    EXPECT_EQ(board.snapshot(), (platform::ClipboardSnapshot{port.clipboard.items}));
    // Changing the port after the board was built works because the board reads through the port
    // at each call. The port is declared first and so outlives the board.
    port.clipboard = {};
    EXPECT_EQ(board.snapshot(), platform::ClipboardSnapshot{});
}

// The text is read alone: an image beside it is not fetched for it.
TEST(ClipboardSnapshot, TextDoesNotReadEveryType) {
    FakePort port;
    // An image of 1 MiB lies in front of the text, so finding the text must not mean fetching the
    // items before it.
    port.clipboard = {{{"image/png", std::string(1 << 20, 'p')}, {"text/plain", "words"}}};
    DataControlPasteboard board(port);
    EXPECT_EQ(board.string(), "words");
    EXPECT_EQ(port.wholeReads, 0);
}

// --- whose primary selection is fresh -------------------------------------------

SessionWindow windowOf(std::uint32_t toplevel, std::optional<int> pid, std::uint64_t activatedAt) {
    // Fills only the members the selection and capture rules look at; the rest keep their
    // defaults. A pid of nullopt stands for a compositor that does not tell the process.
    SessionWindow w;
    w.toplevel = toplevel;
    w.app.pid = pid;
    w.activatedAt = activatedAt;
    return w;
}

// In the rows the change is written as {toplevel, time}, and its time is on the same scale as
// activatedAt. Only the order of those numbers counts, not their distance.
struct FreshCase {
    const char* name;
    PrimaryChange change;
    std::vector<SessionWindow> windows;
    std::optional<int> owner;
};

class FreshPrimary : public ::testing::TestWithParam<FreshCase> {};

TEST_P(FreshPrimary, OnlyAChangeSinceTheAppLastBecameActive) {
    EXPECT_EQ(SessionCaptureDesktop::freshOwner(GetParam().change, GetParam().windows),
              GetParam().owner);
}

// The owner's pid comes back only if the change is later than the last activation of all that
// process's windows. With a change at 5, window 1 of pid 10 activated at 4 gives 10. Activated at
// 7, or with another window of pid 10 activated at 8, it gives nullopt. Window 2 activated at 9
// does not matter, as it belongs to pid 20.
INSTANTIATE_TEST_SUITE_P(
    Selections, FreshPrimary,
    ::testing::Values(
        FreshCase{
            "selected_after_coming_to_it", {1, 5}, {windowOf(1, 10, 4), windowOf(2, 20, 3)}, 10},
        // The user left and came back: the app may have dropped its highlight.
        FreshCase{
            "came_back_since", {1, 5}, {windowOf(1, 10, 7), windowOf(2, 20, 6)}, std::nullopt},
        // Coming to another window of the same app counts as coming to it.
        FreshCase{"other_window_of_the_app_since",
                  {1, 5},
                  {windowOf(1, 10, 4), windowOf(3, 10, 8)},
                  std::nullopt},
        FreshCase{"another_app_active_since", {1, 5}, {windowOf(1, 10, 4), windowOf(2, 20, 9)}, 10},
        // Set before we connected: its age is unknown.
        FreshCase{"older_than_our_connection", {1, 0}, {windowOf(1, 10, 0)}, std::nullopt},
        FreshCase{"empty_selection", {0, 0}, {windowOf(1, 10, 4)}, std::nullopt},
        FreshCase{"owner_window_gone", {4, 5}, {windowOf(1, 10, 4)}, std::nullopt},
        FreshCase{"owner_process_unknown", {1, 5}, {windowOf(1, std::nullopt, 4)}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// --- which window a capture takes for an app ------------------------------------

struct ListedWindow {
    std::uint32_t toplevel;
    std::string identity;
    std::optional<int> pid; // as the compositor told it
    bool minimized;
    std::uint64_t activatedAt;
};

// The first number handed out to a window whose process is unknown; the next unknown app gets the
// one after it. The rows build their expected pids from it, so they do not depend on its value.
constexpr int kStandIn = SessionCaptureDesktop::kStandInPids;

struct TargetCase {
    const char* name;
    std::vector<ListedWindow> windows; // the active one first, as the session lists them
    std::string identity;
    std::optional<int> pid;  // the process the capture gets; nullopt: not running
    // 0 in the rows where the app is not running. It is never compared there, as the test returns
    // first.
    std::uint32_t activated; // the window activate() brings forward
    std::vector<int> owners; // every window's process after withOwners
};

class CaptureTarget : public ::testing::TestWithParam<TargetCase> {};

// Follows the path of a capture: withOwners gives every window a process, runningOf finds the app
// by identity, and windowOf picks the window to bring forward for that process.
TEST_P(CaptureTarget, MatchesByProcessOrAppId) {
    std::vector<SessionWindow> listed;
    for (const auto& l : GetParam().windows) {
        SessionWindow w = windowOf(l.toplevel, l.pid, l.activatedAt);
        w.app.identity = l.identity;
        w.minimized = l.minimized;
        listed.push_back(w);
    }
    std::map<std::string, int> standIns;
    const auto windows = SessionCaptureDesktop::withOwners(listed, standIns);
    std::vector<int> owners;
    // 0 would show up in the comparison if withOwners had left a window without a process.
    for (const auto& w : windows)
        owners.push_back(w.app.pid.value_or(0));
    EXPECT_EQ(owners, GetParam().owners);
    const auto app = SessionCaptureDesktop::runningOf(GetParam().identity, windows);
    // Asserted before the early return, so a case that expects a running app cannot end quietly
    // when none is found.
    ASSERT_EQ(app.has_value(), GetParam().pid.has_value());
    if (!app) return;
    EXPECT_EQ(app->pid, GetParam().pid);
    EXPECT_EQ(app->identity, GetParam().identity);
    const auto* w = SessionCaptureDesktop::windowOf(*app->pid, windows);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->toplevel, GetParam().activated);
    // A second look keeps every stand-in.
    EXPECT_EQ(SessionCaptureDesktop::withOwners(listed, standIns)[0].app.pid, owners[0]);
}

// Minimised windows come last in the choice. Among windows 2, 3 and 4, activated at 4, 7 and 8,
// number 3 is taken because 4 is minimised; when all are minimised, the latest still wins, so 5
// beats 2. A known pid is not lent to another window of the same app id, which is why {kStandIn,
// 10} stays two processes, and the first listed is the one found.
INSTANTIATE_TEST_SUITE_P(
    Windows, CaptureTarget,
    ::testing::Values(
        // sway and KWin tell the process.
        TargetCase{"pid_known",
                   {{1, "foot", 20, false, 3}, {2, "org.xfce.mousepad", 10, false, 2}},
                   "org.xfce.mousepad",
                   10,
                   2,
                   {20, 10}},
        // Other wlroots compositors do not: the app id alone finds it.
        TargetCase{
            "pid_unknown",
            {{1, "foot", std::nullopt, false, 3}, {2, "org.xfce.mousepad", std::nullopt, false, 2}},
            "org.xfce.mousepad",
            kStandIn + 1,
            2,
            {kStandIn, kStandIn + 1}},
        // Several windows of one app: one process, the one used last comes forward.
        TargetCase{"several_windows_of_one_app_id",
                   {{1, "foot", std::nullopt, false, 9},
                    {2, "org.xfce.mousepad", std::nullopt, false, 4},
                    {3, "org.xfce.mousepad", std::nullopt, false, 7},
                    {4, "org.xfce.mousepad", std::nullopt, true, 8}},
                   "org.xfce.mousepad",
                   kStandIn + 1,
                   3,
                   {kStandIn, kStandIn + 1, kStandIn + 1, kStandIn + 1}},
        TargetCase{"only_minimised_windows",
                   {{1, "org.xfce.mousepad", std::nullopt, true, 2},
                    {2, "org.xfce.mousepad", std::nullopt, true, 5}},
                   "org.xfce.mousepad",
                   kStandIn,
                   2,
                   {kStandIn, kStandIn}},
        // An XWayland window (its pid from X11) and a native one of the same app.
        TargetCase{"pid_known_for_one_window_only",
                   {{1, "org.xfce.mousepad", std::nullopt, false, 6},
                    {2, "org.xfce.mousepad", 10, false, 2}},
                   "org.xfce.mousepad",
                   kStandIn,
                   1,
                   {kStandIn, 10}},
        // Windows nothing names never share a process.
        TargetCase{"unnamed_windows_stand_alone",
                   {{1, "", std::nullopt, false, 1}, {2, "", std::nullopt, false, 2}},
                   "org.xfce.mousepad",
                   std::nullopt,
                   0,
                   {kStandIn, kStandIn + 1}},
        TargetCase{"not_running",
                   {{1, "foot", std::nullopt, false, 1}},
                   "org.xfce.mousepad",
                   std::nullopt,
                   0,
                   {kStandIn}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- window pictures, band by band ------------------------------------------

// A colour for every pixel that tells rows, columns and channels apart.
QRgb patternAt(int x, int y) {
    // A step in x changes red by 7 and blue by 3, a step in y changes green by 13 and blue by 6,
    // so swapped channels or shifted rows show up. The masks wrap values at 256, and qRgb sets
    // alpha to 0xff, which is also what an opaque QImage returns from pixel().
    return qRgb((x * 7) & 0xff, (y * 13) & 0xff, ((x + 2 * y) * 3) & 0xff);
}

struct ShmFrameCase {
    const char* name;
    std::uint32_t format; // wl_shm: XRGB8888 0, ARGB8888 1, XBGR8888 and ABGR8888 fourcc
    bool yInvert;
    int width, height, padding; // bytes after each row
};

class ShmFrameToPng : public ::testing::TestWithParam<ShmFrameCase> {};

// The compositor's buffer as PNG holds the window's pixels, whatever the
// buffer's channel order, row order or padding, across band boundaries.
TEST_P(ShmFrameToPng, DecodesToThePixelsOfTheFrame) {
    // Writes the pattern in the byte layout of the case, reads it back through readShmFrame and
    // the PNG sink, and lets Qt decode the result. The expected pixels come from patternAt again,
    // not from the buffer.
    const auto& c = GetParam();
    const bool bgr = c.format == 0x34324258u || c.format == 0x34324241u;
    // The stride includes the padding: the padded case has 333 × 4 + 20 = 1352 bytes per row, and
    // 900 rows make 1,216,800 bytes, so it too crosses a 1 MiB boundary.
    ShmFrame frame{c.format, c.width, c.height, static_cast<std::size_t>(c.width * 4 + c.padding),
                   c.yInvert};
    // The fill is not zero, so padding bytes taken for pixels would show as a wrong colour.
    std::vector<unsigned char> bytes(frame.stride * c.height, 0x5a);
    for (int y = 0; y < c.height; ++y) {
        // With yInvert the picture's top row is stored last: row 0 of 800 goes to 799.
        const int fileRow = c.yInvert ? c.height - 1 - y : y;
        for (int x = 0; x < c.width; ++x) {
            const QRgb p = patternAt(x, y);
            // Little-endian words: B G R X for [AX]RGB, R G B X for [AX]BGR; X is not alpha.
            unsigned char* px = bytes.data() + fileRow * frame.stride + x * 4;
            px[0] = static_cast<unsigned char>(bgr ? qRed(p) : qBlue(p));
            px[1] = static_cast<unsigned char>(qGreen(p));
            px[2] = static_cast<unsigned char>(bgr ? qBlue(p) : qRed(p));
            // A junk value in the fourth byte. Were it used as alpha, the picture would come out
            // almost transparent and the check for an alpha channel would fail.
            px[3] = 0x17;
        }
    }
    const int fd = ::memfd_create("frame-test", MFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The write leaves the file offset at the end and nothing rewinds it, so the reader must not
    // count on the descriptor's position.
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    PngPictureSink sink;
    // The result is kept until the descriptor is closed, since a failing ASSERT returns from the
    // test at once.
    const bool read = readShmFrame(fd, frame, sink);
    ::close(fd);
    ASSERT_TRUE(read);
    const auto png = sink.finish();
    ASSERT_TRUE(png);
    QImage image;
    ASSERT_TRUE(image.loadFromData(QByteArray::fromStdString(*png), "PNG"));
    ASSERT_EQ(image.size(), QSize(c.width, c.height));
    EXPECT_FALSE(image.hasAlphaChannel()) << "windows are opaque";
    // Counts all wrong pixels but prints only the first three, as a wrong stride could otherwise
    // report hundreds of thousands.
    long wrong = 0;
    for (int y = 0; y < c.height; ++y)
        for (int x = 0; x < c.width; ++x)
            if (image.pixel(x, y) != patternAt(x, y) && wrong++ < 3)
                ADD_FAILURE() << "pixel " << x << "," << y << ": " << std::hex << image.pixel(x, y)
                              << " for " << patternAt(x, y);
    EXPECT_EQ(wrong, 0);
}

// 700 × 800 × 4 bytes is more than two bands of 1 MiB, and a band's rows
// start off a page boundary.
INSTANTIATE_TEST_SUITE_P(Layouts, ShmFrameToPng,
                         ::testing::Values(ShmFrameCase{"argb", 1, false, 700, 800, 0},
                                           ShmFrameCase{"xrgb_padded", 0, false, 333, 900, 20},
                                           ShmFrameCase{"xbgr", 0x34324258u, false, 700, 800, 0},
                                           ShmFrameCase{"abgr_bottom_up", 0x34324241u, true, 700,
                                                        800, 12},
                                           ShmFrameCase{"xrgb_bottom_up", 0, true, 1, 1, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// Each frame has one thing wrong. The complete frame needs 256 × 64 = 16,384 bytes and the first
// file has 16,128, one row short. A stride of 200 is below 64 × 4 = 256; its file is large enough,
// so the refusal must come from the stride itself.
TEST(ShmFrameToPng, RefusesWhatItCannotRead) {
    struct Case {
        const char* name;
        ShmFrame frame;
        std::size_t fileBytes;
    };
    const Case cases[] = {
        {"shorter file than frame", {0, 64, 64, 256, false}, 256 * 63},
        {"unknown format", {0x36314752u /* RGB565 */, 64, 64, 256, false}, 256 * 64},
        {"stride below the width", {0, 64, 64, 200, false}, 256 * 64},
    };
    for (const auto& c : cases) {
        const int fd = ::memfd_create("frame-test", MFD_CLOEXEC);
        // Sets the size without writing; the new bytes read as zeros. Only the length matters
        // here.
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(c.fileBytes)), 0);
        PngPictureSink sink;
        EXPECT_FALSE(readShmFrame(fd, c.frame, sink)) << c.name;
        // After a refusal the sink must not hand out a picture either, not even a partial one.
        EXPECT_FALSE(sink.finish()) << c.name;
        ::close(fd);
    }
}

// KWin's raw pictures, in whichever QImage format it sends, decode to the
// pixels Qt's own PNG of the same picture decodes to.
TEST(KwinRawPicture, DecodesAsQtsOwnPngOfIt) {
    // Alpha is the low byte of x × y, so it is 0 along the top row and left column and varies
    // elsewhere. This makes mistakes in the alpha handling visible, above all for the
    // premultiplied format.
    QImage source(1000, 700, QImage::Format_ARGB32);
    for (int y = 0; y < source.height(); ++y)
        for (int x = 0; x < source.width(); ++x)
            source.setPixel(x, y, (patternAt(x, y) & 0xffffff) | ((x * y) & 0xff) << 24);
    // Covers formats with and without alpha, both channel orders, and RGB888 with three bytes per
    // pixel instead of four.
    const QImage::Format formats[] = {
        QImage::Format_RGB32,    QImage::Format_ARGB32, QImage::Format_ARGB32_Premultiplied,
        QImage::Format_RGBA8888, QImage::Format_RGB888, QImage::Format_RGBX8888};
    for (const auto format : formats) {
        const QImage raw = source.convertToFormat(format);
        // The format travels as the plain number of the QImage::Format, and the row length is
        // passed separately because QImage may pad its rows.
        const auto png = SessionCaptureDesktop::pngOfRaw(raw.constBits(), raw.width(), raw.height(),
                                                         static_cast<int>(raw.bytesPerLine()),
                                                         static_cast<int>(format));
        ASSERT_TRUE(png) << format;
        QByteArray qtPng;
        QBuffer buffer(&qtPng);
        // The reference is made from raw, not from source: converting to premultiplied rounds
        // colours and RGB888 drops alpha, so source would no longer match.
        ASSERT_TRUE(buffer.open(QIODevice::WriteOnly) && raw.save(&buffer, "PNG"));
        QImage ours, qts;
        ASSERT_TRUE(ours.loadFromData(QByteArray::fromStdString(*png), "PNG")) << format;
        ASSERT_TRUE(qts.loadFromData(qtPng, "PNG"));
        EXPECT_EQ(ours.hasAlphaChannel(), qts.hasAlphaChannel()) << format;
        // Both are brought to one format first, so that the pixels are compared and not the format
        // each PNG happened to load as.
        EXPECT_EQ(ours.convertToFormat(QImage::Format_ARGB32),
                  qts.convertToFormat(QImage::Format_ARGB32))
            << "format " << format;
    }
    // 40 bytes per row fit 10 pixels of four bytes, so only the format is at fault: 0 is
    // QImage::Format_Invalid, and 10000 lies outside the enum.
    EXPECT_FALSE(SessionCaptureDesktop::pngOfRaw(source.constBits(), 10, 10, 40, 0));
    EXPECT_FALSE(SessionCaptureDesktop::pngOfRaw(source.constBits(), 10, 10, 40, 10000));
}

} // namespace
