/*
 * Exercises the capture logic against a fake desktop, clipboard and clock, so that real windows,
 * keystrokes and waiting stay out of it. Most scenarios are rows of one table: a setup function
 * alters a freshly built world, one capture runs, and its result is compared with the row's
 * expected modality, note, part and keystroke count. Smaller tables check the static helpers that
 * choose the copy chord, strip control characters, mend UTF-8 and sort window titles into kinds of
 * text. The single tests after them cover clipboard restoring, polling time, the length limit and
 * the choice of window. Rows rely on the world's defaults, so changing a default changes what many
 * rows prove.
 */
#include <gtest/gtest.h>

#include "capture/capture.h"
#include "capture/text_format.h"
#include "platform/fake/fake_capture.h"
#include "support/manual_clock.h"
#include "util/base64.h"

namespace {
using namespace varnhold;
using capture::Capture;
using capture::CaptureResult;
using detection::DetectedApp;
using platform::CopyKeys;
using platform::WindowEntry;
namespace vt = varnhold::testing;

constexpr int kPid = 4242;
// The first eight bytes are the PNG signature. It matters here: a picture that is empty or stops
// inside the signature counts as a failed shot in the table below.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";

// Builds a detected app with a catalog entry. The id does double duty: it becomes the stem of the
// expected logical name ("notes" gives notes.txt or notes.png), and some ids change how the
// selection is fetched. The category "terminals" also rules out the copy chord.
DetectedApp catalogApp(std::string capture, std::string modality = "text", std::string id = "notes",
                       std::string category = "notes") {
    catalog::CatalogApp app;
    app.id = std::move(id);
    app.name = "Notes App";
    app.category = std::move(category);
    app.primaryModality = std::move(modality);
    app.capture = std::move(capture);
    // The first string has to match the key in World's runningByIdentity, or the app counts as not
    // running. The raw name differs from the catalog's "Notes App", so an expected note shows
    // which of the two was used.
    return {"org.example.Notes", "notes-raw", app};
}

// One desktop with the target running, a window to shoot and a clipboard
// that holds the user's own text.
struct World {
    // Time moves only when the code under test sleeps on this clock, so waits can be measured
    // exactly and take no real time.
    vt::ManualClock clock;
    platform::FakeCaptureDesktop desktop;
    platform::FakePasteboard board;
    // What the target puts on the clipboard when it receives the copy chord. Without a value, the
    // chord still reaches the app but leaves no text.
    std::optional<std::string> copiedText = "selected words";

    World() {
        desktop.runningByIdentity["org.example.Notes"] = {"org.example.Notes", "Notes", kPid};
        // The target has to be brought forward before the chord is sent. If that doesn't work, no
        // keystroke may go out, since it would land in the other app.
        desktop.front = 1; // someone else is in front
        // The values are owner pid, layer, width, height and window number. Layer 0 is a normal
        // window, and 17 is the number under which its picture is stored on the next line.
        desktop.windows = {{kPid, 0, 800.0, 600.0, 17}};
        desktop.images[17] = kPng;
        // The hook captures this, so a World must stay where it was built; a copy or move would
        // leave the hook pointing at the old object. It reads copiedText when the chord arrives,
        // which lets a setup change the text after construction.
        desktop.onCopy = [this](CopyKeys) {
            // A chord sent while another app is in front copies nothing, so text in the result
            // also proves that the target was brought forward first.
            if (desktop.front == kPid) board.copied(copiedText);
        };
        board.contents = "user clipboard";
    }
    CaptureResult run(const DetectedApp& app) {
        // Capture gets this world's own fakes, so a test can inspect the board, desktop and clock
        // after the run to see what it did.
        Capture c({desktop, board, clock});
        return c.capture(app);
    }
};

// Expected when a selection was asked for, none could be had, and the screenshot taken instead
// worked. It is a note on a successful result, not an error.
const std::string kNoSelection = "No text selection found — graded a screenshot of Notes App's "
                                 "window. Select text first for a text grade.";
// Expected instead of the no-selection note when the chord can't be sent at all and PRIMARY can't
// stand in for it.
const std::string kNoKeys = "Sending the copy shortcut needs an X11 session with the XTest "
                            "extension; graded a window screenshot for now.";
// Expected with a failed result, and it replaces any note about the selection: once the fallback
// picture fails too, only this is reported.
const std::string kShotFailed =
    "Couldn't capture Notes App's window — make sure it is open on screen and not minimised.";

// What a Wayland compositor without screenshots or window lists would say.
constexpr const char* kLacks = "This desktop offers no window list.";

struct Case {
    // Becomes part of the test's name, so it must be unique in the table and hold only letters,
    // digits and underscores.
    const char* name;
    DetectedApp app;
    // Runs on a default World just before the capture. Each row gets a new World, so changes don't
    // leak into the next one.
    std::function<void(World&)> setup;
    bool ok;
    // Checked on failures too. A failed export of a video app reports "video", for example, while
    // a successful one falls back to "image".
    std::string modality;
    // No value means that the result must carry no note at all; an empty string would not match.
    std::optional<std::string> note;
    std::string mimeType; // of the one part, when ok
    std::string logicalName;
    // No value on a successful row means that a picture is expected, and the part's data is then
    // compared with kPng.
    std::optional<std::string> text; // for text parts
    int copies;                      // keystrokes sent
};

// The rows go from plain modes and failures to the ways of getting a selection, then to text
// clean-up, window titles and desktops that lack a feature. Fields are positional, so a new field
// in Case must be added to each row in the same place.
std::vector<Case> cases() {
    // For rows that need nothing but the defaults: target running, chord working, "selected words"
    // copied and a picture available.
    auto none = [](World&) {};
    return {
        {"NotRunning", catalogApp("selection"),
         [](World& w) { w.desktop.runningByIdentity.clear(); }, false, "text",
         "Notes App isn't running anymore — open it and press Grade.", "", "", std::nullopt, 0},
        {"NoIdentity", DetectedApp{"", "Mystery", std::nullopt}, none, false, "text",
         "Mystery isn't running anymore — open it and press Grade.", "", "", std::nullopt, 0},
        {"SelectionCopied", catalogApp("selection"), none, true, "text", std::nullopt, "text/plain",
         "notes.txt", "selected words", 1},
        {"DocumentMode", catalogApp("document", "document"), none, true, "document", std::nullopt,
         "text/markdown", "notes.md", "selected words", 1},
        {"CodeModality", catalogApp("selection", "code"), none, true, "code", std::nullopt,
         "text/x-code", "notes.txt", "selected words", 1},
        {"SpreadsheetModality", catalogApp("selection", "spreadsheet"), none, true, "spreadsheet",
         std::nullopt, "text/tab-separated-values", "notes.tsv", "selected words", 1},
        {"CapitalisedModeIsScreenshot", catalogApp("Selection"), none, true, "image", std::nullopt,
         "image/png", "notes.png", std::nullopt, 0},
        {"ScreenshotMode", catalogApp("screenshot", "deck"), none, true, "deck", std::nullopt,
         "image/png", "notes.png", std::nullopt, 0},
        {"UnknownModeUiUx", catalogApp("video", "ui_ux"), none, true, "ui_ux", std::nullopt,
         "image/png", "notes.png", std::nullopt, 0},
        {"ExportMode", catalogApp("export", "video"), none, true, "image",
         "Graded a frame of Notes App. For the full render, export the file and run `brindo grade "
         "<file>`.",
         "image/png", "notes.png", std::nullopt, 0},
        {"ExportShotFails", catalogApp("export", "video"),
         [](World& w) { w.desktop.images.clear(); }, false, "video", kShotFailed, "", "",
         std::nullopt, 0},
        {"NoCatalogEntry", DetectedApp{"org.example.Notes", "notes-raw", std::nullopt}, none, true,
         "image", std::nullopt, "image/png", "window.png", std::nullopt, 0},
        {"NoCatalogEntryShotFails", DetectedApp{"org.example.Notes", "notes-raw", std::nullopt},
         [](World& w) { w.desktop.windows.clear(); }, false, "text",
         "Couldn't capture notes-raw's window — make sure it is open on screen and not minimised.",
         "", "", std::nullopt, 0},
        {"Untrusted", catalogApp("selection"), [](World& w) { w.desktop.isTrusted = false; }, true,
         "image", kNoKeys, "image/png", "notes.png", std::nullopt, 0},
        {"NeverFrontmost", catalogApp("selection"),
         [](World& w) { w.desktop.activationHonoured = false; }, true, "image", kNoSelection,
         "image/png", "notes.png", std::nullopt, 0},
        {"CopyChangesNothing", catalogApp("selection"),
         [](World& w) { w.desktop.onCopy = nullptr; }, true, "image", kNoSelection, "image/png",
         "notes.png", std::nullopt, 1},
        {"CopyLeavesNoText", catalogApp("selection"), [](World& w) { w.copiedText.reset(); }, true,
         "image", kNoSelection, "image/png", "notes.png", std::nullopt, 1},
        {"WhitespaceSelection", catalogApp("selection"),
         [](World& w) { w.copiedText = " \n\t \r\n"; }, true, "image", kNoSelection, "image/png",
         "notes.png", std::nullopt, 1},
        {"FallbackShotFails", catalogApp("selection"),
         [](World& w) {
             // Blank text counts as no selection, which leads to the screenshot, and without
             // images that fails as well. The chord was sent before this was known, so the row
             // still expects one copy.
             w.copiedText = "  ";
             w.desktop.images.clear();
         },
         false, "text", kShotFailed, "", "", std::nullopt, 1},
        {"UntrustedShotFails", catalogApp("selection"),
         [](World& w) {
             // With this off, no chord can be sent, which is why the row expects zero copies
             // rather than one that failed.
             w.desktop.isTrusted = false;
             // Window 17 still has a picture, so the failure comes from the layer alone: a window
             // outside layer 0 is not a candidate.
             w.desktop.windows = {{kPid, 3, 800.0, 600.0, 17}}; // utility layer only
         },
         false, "text", kShotFailed, "", "", std::nullopt, 0},
        // The copy shortcut tells what is selected now; PRIMARY may be old.
        {"CopyShortcutBeforePrimary", catalogApp("selection"),
         [](World& w) {
             // Both sources hold text here, and the two texts differ on purpose, so the result
             // shows which one won. Freshness keeps its default, under which PRIMARY counts as
             // current.
             w.desktop.selectionOwner = kPid;
             w.board.selection = "highlighted";
         },
         true, "text", std::nullopt, "text/plain", "notes.txt", "selected words", 1},
        {"FreshPrimaryWhenTheCopyGivesNothing", catalogApp("selection"),
         [](World& w) {
             // The chord is still sent and counted, but the clipboard doesn't move. Only then is a
             // fresh PRIMARY that belongs to the target used.
             w.desktop.onCopy = nullptr;
             w.desktop.selectionOwner = kPid;
             w.board.selection = "highlighted";
         },
         true, "text", std::nullopt, "text/plain", "notes.txt", "highlighted", 1},
        {"StalePrimaryWhenTheCopyGivesNothing", catalogApp("selection"),
         [](World& w) {
             // Same as the row before except for freshness. Old PRIMARY text must not be graded as
             // if it were selected now, so the screenshot is taken.
             w.desktop.onCopy = nullptr;
             w.desktop.selectionOwner = kPid;
             w.desktop.selectionFresh = false;
             w.board.selection = "clicked away long ago";
         },
         true, "image", kNoSelection, "image/png", "notes.png", std::nullopt, 1},
        {"DeselectedLeavesNothingToCopy", catalogApp("selection"),
         [](World& w) {
             // The app answers the chord without text and its PRIMARY is stale, so neither source
             // may supply the old words.
             w.copiedText.reset();
             w.desktop.selectionOwner = kPid;
             w.desktop.selectionFresh = false;
             w.board.selection = "old words";
         },
         true, "image", kNoSelection, "image/png", "notes.png", std::nullopt, 1},
        // Where clicks inside the window go unseen (Wayland's data control), an
        // app that keeps PRIMARY after the click looks freshly selected.
        {"UnseenClickCopyGivesNothing", catalogApp("selection"),
         [](World& w) {
             // PRIMARY looks fresh and belongs to the target, yet with clicks unseen that proves
             // nothing. Since the copy gave no text to back it up, it is ignored.
             w.desktop.inputSeen = false;
             w.copiedText.reset();
             w.desktop.selectionOwner = kPid;
             w.board.selection = "clicked away, still owned";
         },
         true, "image", kNoSelection, "image/png", "notes.png", std::nullopt, 1},
        {"UnseenClickWithoutKeys", catalogApp("selection"),
         [](World& w) {
             // The chord is not available to confirm PRIMARY, so this ends in a screenshot too.
             // The note names the missing keystroke, because that is what kept the selection from
             // being read.
             w.desktop.inputSeen = false;
             w.desktop.isTrusted = false;
             w.desktop.selectionOwner = kPid;
             w.board.selection = "clicked away, still owned";
         },
         true, "image", kNoKeys, "image/png", "notes.png", std::nullopt, 0},
        {"UnseenInputLiveSelectionIsCopied", catalogApp("selection"),
         [](World& w) {
             // Unseen input weakens PRIMARY only. Text that arrives through the chord is still
             // accepted.
             w.desktop.inputSeen = false;
             w.desktop.selectionOwner = kPid;
             w.board.selection = "selected words";
         },
         true, "text", std::nullopt, "text/plain", "notes.txt", "selected words", 1},
        {"UnseenInputLineCopyMatchingPrimary", catalogApp("selection", "text", "kwrite"),
         [](World& w) {
             // This editor may copy a whole line when nothing is selected, so its copied text
             // needs a second witness. PRIMARY holds the same words, which shows that they really
             // were selected.
             w.desktop.inputSeen = false;
             w.desktop.selectionOwner = kPid;
             w.board.selection = "selected words";
         },
         true, "text", std::nullopt, "text/plain", "kwrite.txt", "selected words", 1},
        {"UnseenClickLineCopyOfTheCursorsLine", catalogApp("selection", "text", "kwrite"),
         [](World& w) {
             // The copied line and PRIMARY disagree, so the copy is taken for the cursor's line.
             // Neither text is used, and the user gets a screenshot with the no-selection note.
             w.desktop.inputSeen = false;
             w.copiedText = "the cursor's line\n";
             w.desktop.selectionOwner = kPid;
             w.board.selection = "old words";
         },
         true, "image", kNoSelection, "image/png", "kwrite.png", std::nullopt, 1},
        // Keys inside the window go unseen on X11 too: an editor that keeps
        // PRIMARY after its highlight was dropped with an arrow key.
        {"KeyDeselectLineCopyOfTheCursorsLine", catalogApp("selection", "text", "kwrite"),
         [](World& w) {
             // Input is seen here and PRIMARY still counts as fresh, so the mismatch between the
             // two texts is the only sign that the highlight is gone.
             w.copiedText = "the cursor's line\n";
             w.desktop.selectionOwner = kPid;
             w.board.selection = "old words";
         },
         true, "image", kNoSelection, "image/png", "kwrite.png", std::nullopt, 1},
        {"UnseenInputTerminalPrimary", catalogApp("selection", "code", "xterm", "terminals"),
         [](World& w) {
             // Terminals are the exception to the rule for unseen input: they get no chord, so
             // PRIMARY is their only source and is accepted as it is.
             w.desktop.inputSeen = false;
             w.desktop.selectionOwner = kPid;
             w.board.selection = "$ make test";
         },
         true, "code", std::nullopt, "text/x-code", "xterm.txt", "$ make test", 0},
        // Emacs takes Ctrl+C as the start of a command: its region is its PRIMARY.
        {"EmacsPrimaryWithoutKeystroke", catalogApp("selection", "code", "emacs", "engineering"),
         [](World& w) {
             // The category is not "terminals", so it is the id that leads to PRIMARY without a
             // keystroke.
             w.desktop.selectionOwner = kPid;
             w.board.selection = "(defun f () 1)";
         },
         true, "code", std::nullopt, "text/x-code", "emacs.txt", "(defun f () 1)", 0},
        {"FreshPrimaryWithoutXTest", catalogApp("selection"),
         [](World& w) {
             // A fresh PRIMARY makes the missing keystroke harmless: the row expects text and no
             // note at all.
             w.desktop.isTrusted = false;
             w.desktop.selectionOwner = kPid;
             w.board.selection = "highlighted";
         },
         true, "text", std::nullopt, "text/plain", "notes.txt", "highlighted", 0},
        {"PrimaryOfAnotherApp", catalogApp("selection"),
         [](World& w) {
             // A pid other than the target's. Text highlighted in another program must not end up
             // in this app's result.
             w.desktop.selectionOwner = 99;
             w.board.selection = "elsewhere";
         },
         true, "text", std::nullopt, "text/plain", "notes.txt", "selected words", 1},
        {"PrimaryWhitespaceUsesCopy", catalogApp("selection"),
         [](World& w) {
             // Blank text in PRIMARY carries no weight and doesn't stand in the way of the copied
             // words.
             w.desktop.selectionOwner = kPid;
             w.board.selection = "   ";
         },
         true, "text", std::nullopt, "text/plain", "notes.txt", "selected words", 1},
        {"XtermGetsNoKeystroke", catalogApp("selection", "code", "xterm", "terminals"), none, true,
         "image", kNoSelection, "image/png", "xterm.png", std::nullopt, 0},
        {"XtermPrimary", catalogApp("selection", "code", "xterm", "terminals"),
         [](World& w) {
             w.desktop.selectionOwner = kPid;
             w.board.selection = "$ make test";
         },
         true, "code", std::nullopt, "text/x-code", "xterm.txt", "$ make test", 0},
        {"XtermStalePrimary", catalogApp("selection", "code", "xterm", "terminals"),
         [](World& w) {
             // There is no chord to fall back on for a terminal, so a stale PRIMARY leads straight
             // to the screenshot with zero copies.
             w.desktop.selectionOwner = kPid;
             w.desktop.selectionFresh = false;
             w.board.selection = "$ make test";
         },
         true, "image", kNoSelection, "image/png", "xterm.png", std::nullopt, 0},
        // KWrite copies the cursor's line when nothing is selected.
        {"LineCopyEditorWithFreshSelection", catalogApp("selection", "text", "kwrite"),
         [](World& w) {
             // PRIMARY equals the copied text, the proof of a real selection that this kind of
             // editor needs.
             w.desktop.selectionOwner = kPid;
             w.board.selection = "selected words";
         },
         true, "text", std::nullopt, "text/plain", "kwrite.txt", "selected words", 1},
        {"LineCopyEditorAfterAClick", catalogApp("selection", "text", "kwrite"),
         [](World& w) {
             // The copy does return text, but with a stale PRIMARY nothing shows that it was
             // selected. One keystroke was sent all the same.
             w.copiedText = "the cursor's line\n";
             w.desktop.selectionOwner = kPid;
             w.desktop.selectionFresh = false;
         },
         true, "image",
         "No text selection found — graded a screenshot of Notes App's window. Select "
         "text first for a text grade.",
         "image/png", "kwrite.png", std::nullopt, 1},
        {"InvalidUtf8IsMendedNotDropped", catalogApp("selection"),
         [](World& w) { w.copiedText = "caf\xC3 ok \xFF\xFE end"; }, true, "text", std::nullopt,
         "text/plain", "notes.txt", "caf\uFFFD ok \uFFFD\uFFFD end", 1},
        {"EmptyPictureIsAFailure", catalogApp("screenshot"),
         [](World& w) { w.desktop.images[17] = ""; }, false, "text", kShotFailed, "", "",
         std::nullopt, 0},
        {"BrokenPictureIsAFailure", catalogApp("screenshot"),
         [](World& w) { w.desktop.images[17] = "\x89PN"; }, false, "text", kShotFailed, "", "",
         std::nullopt, 0},
        // A terminal with nothing selected hands its copy chord to the running
        // job as ^C: it gets no chord, and what it has selected is its PRIMARY.
        {"TerminalWithNothingSelectedGetsNoKeystroke",
         catalogApp("selection", "code", "konsole", "terminals"), none, true, "image", kNoSelection,
         "image/png", "konsole.png", std::nullopt, 0},
        {"TerminalFreshPrimaryWithoutKeystroke",
         catalogApp("selection", "code", "konsole", "terminals"),
         [](World& w) {
             w.desktop.selectionOwner = kPid;
             w.board.selection = "error: missing ;";
         },
         true, "code", std::nullopt, "text/x-code", "konsole.txt", "error: missing ;", 0},
        {"TerminalStalePrimaryGetsNoKeystroke",
         catalogApp("selection", "code", "konsole", "terminals"),
         [](World& w) {
             w.desktop.selectionOwner = kPid;
             w.desktop.selectionFresh = false;
             w.board.selection = "error: missing ;";
         },
         true, "image", kNoSelection, "image/png", "konsole.png", std::nullopt, 0},
        {"TerminalPrimaryOfAnotherApp",
         catalogApp("selection", "code", "gnome_terminal", "terminals"),
         [](World& w) {
             // A foreign PRIMARY is ignored for terminals as well. With no chord to try, nothing
             // is left but the picture.
             w.desktop.selectionOwner = 99;
             w.board.selection = "elsewhere";
         },
         true, "image", kNoSelection, "image/png", "gnome_terminal.png", std::nullopt, 0},
        // Control characters that apps leave in are not sent (AbiWord ends with a NUL).
        {"TrailingNulIsDropped", catalogApp("selection"),
         [](World& w) { w.copiedText = std::string("two words\0", 10); }, true, "text",
         std::nullopt, "text/plain", "notes.txt", "two words", 1},
        {"ControlsOnlyIsNoSelection", catalogApp("selection"),
         [](World& w) { w.copiedText = std::string("\0\x01\x1b", 3); }, true, "image", kNoSelection,
         "image/png", "notes.png", std::nullopt, 1},
        {"NulInPrimaryIsDropped", catalogApp("selection", "code", "xterm", "terminals"),
         [](World& w) {
             w.desktop.selectionOwner = kPid;
             // The explicit length of 5 keeps the final NUL in the string. A plain literal would
             // stop before it, and the row would test nothing.
             w.board.selection = std::string("$ ls\0", 5);
         },
         true, "code", std::nullopt, "text/x-code", "xterm.txt", "$ ls", 0},
        // The document the window names decides what kind of text it is.
        {"ProseFileInACodeEditor", catalogApp("selection", "code", "kate"),
         [](World& w) {
             // The catalog calls this app a code editor, but the title names a .txt file, so
             // modality and MIME type turn to plain text. The logical name keeps the app's id as
             // its stem.
             w.desktop.windows[0].title = "notes.txt — Kate";
             w.desktop.selectionOwner = kPid;
             w.board.selection = "selected words";
         },
         true, "text", std::nullopt, "text/plain", "kate.txt", "selected words", 1},
        {"CodeFileInACodeEditor", catalogApp("selection", "code", "kate"),
         [](World& w) {
             // The counterpart to the row above: a .py file in the title leaves the text as code.
             w.desktop.windows[0].title = "main.py — Kate";
             w.desktop.selectionOwner = kPid;
             w.board.selection = "selected words";
         },
         true, "code", std::nullopt, "text/x-code", "kate.txt", "selected words", 1},
        {"ProseInATerminal", catalogApp("selection", "code", "xterm", "terminals"),
         [](World& w) {
             // The title is a command line here, and the file name in it is still found. Like
             // other terminal rows, this one reads PRIMARY and sends no chord.
             w.desktop.windows[0].title = "less notes.txt";
             w.desktop.selectionOwner = kPid;
             w.board.selection = "Dear team,";
         },
         true, "text", std::nullopt, "text/plain", "xterm.txt", "Dear team,", 0},
        // What the desktop lacks is said after the note of a capture that fell short…
        {"NotSeenWithShortfall", catalogApp("selection"),
         [](World& w) {
             // Not finding the app may be due to what the desktop can't list, so the shortfall is
             // joined to the note with one space.
             w.desktop.runningByIdentity.clear();
             w.desktop.lacks = kLacks;
         },
         false, "text",
         std::string("Notes App isn't running anymore — open it and press Grade. ") + kLacks, "",
         "", std::nullopt, 0},
        {"ShotFailsWithShortfall", DetectedApp{"org.example.Notes", "notes-raw", std::nullopt},
         [](World& w) {
             w.desktop.windows.clear();
             w.desktop.lacks = kLacks;
         },
         false, "text",
         std::string("Couldn't capture notes-raw's window — make sure it is open on screen and not "
                     "minimised. ") +
             kLacks,
         "", "", std::nullopt, 0},
        {"NoSelectionWithShortfall", catalogApp("selection"),
         [](World& w) {
             // The capture succeeds with a picture, but the user asked for a selection, so this
             // too counts as falling short and the desktop's message is added.
             w.desktop.onCopy = nullptr;
             w.desktop.lacks = kLacks;
         },
         true, "image", kNoSelection + " " + kLacks, "image/png", "notes.png", std::nullopt, 1},
        // …and not when it got what it came for.
        {"SelectionCopiedDespiteShortfall", catalogApp("selection"),
         [](World& w) { w.desktop.lacks = kLacks; }, true, "text", std::nullopt, "text/plain",
         "notes.txt", "selected words", 1},
        {"ScreenshotDespiteShortfall", catalogApp("screenshot", "deck"),
         [](World& w) { w.desktop.lacks = kLacks; }, true, "deck", std::nullopt, "image/png",
         "notes.png", std::nullopt, 0},
    };
}

class Decision : public ::testing::TestWithParam<Case> {};

// Runs one row from start to end. The checks outside the if apply to failed captures as well as
// successful ones.
TEST_P(Decision, Captures) {
    const Case& c = GetParam();
    World w;
    // Has to come before run, which reads the desktop and the clipboard straight away.
    c.setup(w);
    const CaptureResult r = w.run(c.app);

    EXPECT_EQ(r.ok, c.ok);
    // A failed result must carry no parts, and a successful one must carry some. Callers can rely
    // on either sign.
    EXPECT_EQ(r.ok, !r.parts.empty());
    EXPECT_EQ(r.modality, c.modality);
    EXPECT_EQ(r.note, c.note);
    EXPECT_EQ(static_cast<int>(w.desktop.copiesSent.size()), c.copies);
    if (c.ok) {
        // Stops the test here if the count is wrong, because the next line indexes the vector.
        ASSERT_EQ(r.parts.size(), 1u);
        const auto& part = r.parts[0];
        EXPECT_EQ(part.mimeType, c.mimeType);
        EXPECT_EQ(part.logicalName, c.logicalName);
        // Both sides are booleans, so this holds only if exactly one of text and picture data is
        // set.
        EXPECT_NE(part.text.has_value(), part.dataB64.has_value());
        if (c.text)
            EXPECT_EQ(part.text, c.text);
        else
            EXPECT_EQ(part.dataB64, text::base64Encode(kPng));
    }
    // The user's clipboard text survives every branch, and the copied
    // selection never stays on it.
    EXPECT_EQ(w.board.contents, "user clipboard");
}

// Names each test after its row, so that a failure shows the scenario instead of an index.
INSTANTIATE_TEST_SUITE_P(Capture, Decision, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

struct ChordCase {
    const char* name;
    DetectedApp app;
    // No value means that no chord may be sent to this app.
    std::optional<CopyKeys> keys;
};

class Chord : public ::testing::TestWithParam<ChordCase> {};

// No terminal gets a copy chord, whatever it would do with one.
TEST_P(Chord, IsSentOnlyToWhatCannotTakeItForAnInterrupt) {
    // The choice depends on the detected app alone, so no desktop or clipboard is needed.
    EXPECT_EQ(Capture::copyKeysFor(GetParam().app), GetParam().keys);
}

// The editor and emacs rows share the category "engineering" but differ in outcome, so the
// category alone doesn't decide. An app without a catalog entry gets the ordinary Control chord.
INSTANTIATE_TEST_SUITE_P(
    Capture, Chord,
    ::testing::Values(
        ChordCase{"editor", catalogApp("selection", "text", "kate", "engineering"),
                  CopyKeys::Control},
        ChordCase{"no_catalog_entry", DetectedApp{"x", "X", std::nullopt}, CopyKeys::Control},
        ChordCase{"konsole", catalogApp("selection", "code", "konsole", "terminals"), std::nullopt},
        ChordCase{"gnome_terminal", catalogApp("selection", "code", "gnome_terminal", "terminals"),
                  std::nullopt},
        ChordCase{"xterm", catalogApp("selection", "code", "xterm", "terminals"), std::nullopt},
        ChordCase{"foot", catalogApp("selection", "code", "foot", "terminals"), std::nullopt},
        ChordCase{"emacs", catalogApp("selection", "code", "emacs", "engineering"), std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

struct ControlsCase {
    const char* name;
    // Inputs with NUL bytes are built with an explicit length; otherwise they would end at the
    // first NUL.
    std::string in, out;
};

class Controls : public ::testing::TestWithParam<ControlsCase> {};

TEST_P(Controls, AllButTabAndLineBreaksGo) {
    EXPECT_EQ(Capture::withoutControls(GetParam().in), GetParam().out);
}

// Only the control byte itself goes. An escape sequence therefore leaves its printable rest,
// "[1m", and a backspace doesn't take the letter before it: "x\by" becomes "xy". Form feed and
// vertical tab count as line breaks and stay, as does the delete character.
INSTANTIATE_TEST_SUITE_P(
    Capture, Controls,
    ::testing::Values(
        ControlsCase{"trailing_nul", std::string("text\0", 5), "text"},
        ControlsCase{"nuls_inside", std::string("a\0b\0\0c", 6), "abc"},
        ControlsCase{"escape_and_bell", "\x1b[1mbold\x1b[0m\a", "[1mbold[0m"},
        ControlsCase{"tab_and_line_breaks_stay", "a\tb\nc\r\nd\fe\vf", "a\tb\nc\r\nd\fe\vf"},
        ControlsCase{"backspace_and_unit_separator", "x\by\x1fz", "xyz"},
        ControlsCase{"delete_and_non_ascii_stay", "\x7f\u00e9\u00fc", "\x7f\u00e9\u00fc"},
        ControlsCase{"empty", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

struct KindCase {
    const char* name;
    std::string title, appModality;
    // When true, the title is treated as the name of a page, so something like "Node.js" is not
    // taken for a source file.
    bool browser;
    // The extension goes with the kind of text, not with the file in the title: main.c gives
    // "txt", because code is sent under that extension.
    std::string modality, mimeType, extension;
};

class Kind : public ::testing::TestWithParam<KindCase> {};

TEST_P(Kind, FollowsTheDocumentTheWindowNames) {
    const auto& c = GetParam();
    const auto kind = capture::textKindFor(c.title, c.appModality, c.browser);
    EXPECT_EQ(kind.modality, c.modality);
    EXPECT_EQ(kind.format.mimeType, c.mimeType);
    EXPECT_EQ(kind.format.extension, c.extension);
}

// A title is searched for the first file name of a known kind, so "notes.txt - main.py" is text.
// Names known as a whole go before the extension: CMakeLists.txt is code in spite of .txt. Without
// a known file the app's own modality stands, and a spreadsheet keeps its kind even when the title
// names a .txt file.
INSTANTIATE_TEST_SUITE_P(
    Capture, Kind,
    ::testing::Values(
        KindCase{"kate_txt", "notes.txt — Kate", "code", false, "text", "text/plain", "txt"},
        KindCase{"geany_modified_txt", "*notes.txt - /home/u/work - Geany", "code", false, "text",
                 "text/plain", "txt"},
        KindCase{"geany_c", "main.c - /home/u/work - Geany", "code", false, "code", "text/x-code",
                 "txt"},
        KindCase{"terminal_pager_txt", "less notes.txt", "code", false, "text", "text/plain",
                 "txt"},
        KindCase{"terminal_vim_path", "vim ~/work/README.md", "code", false, "document",
                 "text/markdown", "md"},
        KindCase{"terminal_prompt_keeps_default", "u@box.example.com: ~/work", "code", false,
                 "code", "text/x-code", "txt"},
        KindCase{"no_file_keeps_default", "Kate", "code", false, "code", "text/x-code", "txt"},
        KindCase{"empty_title_keeps_default", "", "text", false, "text", "text/plain", "txt"},
        KindCase{"plain_editor_with_code", "*script.sh - Mousepad", "text", false, "code",
                 "text/x-code", "txt"},
        KindCase{"vscode_dot_marker", "● app.tsx - web - Visual Studio Code", "code", false, "code",
                 "text/x-code", "txt"},
        KindCase{"gedit_dir_in_parentheses", "notes.txt (~/Documents) - gedit", "text", false,
                 "text", "text/plain", "txt"},
        KindCase{"makefile_without_extension", "Makefile — Kate", "text", false, "code",
                 "text/x-code", "txt"},
        KindCase{"cmakelists_is_code", "CMakeLists.txt — Kate", "code", false, "code",
                 "text/x-code", "txt"},
        KindCase{"unknown_extension_keeps_default", "report.docx - AbiWord", "document", false,
                 "document", "text/markdown", "md"},
        KindCase{"first_known_file_wins", "notes.txt - main.py", "code", false, "text",
                 "text/plain", "txt"},
        KindCase{"uppercase_extension", "NOTES.TXT - Kate", "code", false, "text", "text/plain",
                 "txt"},
        KindCase{"browser_title_is_a_page", "Node.js — Mozilla Firefox", "text", true, "text",
                 "text/plain", "txt"},
        KindCase{"spreadsheet_keeps_its_kind", "data.txt - LibreOffice Calc", "spreadsheet", false,
                 "spreadsheet", "text/tab-separated-values", "tsv"},
        KindCase{"sentence_end_is_no_file", "Done. Next", "code", false, "code", "text/x-code",
                 "txt"}),
    [](const auto& info) { return std::string(info.param.name); });

// The input has 2 + 100000 + 99998 + 2 = 200002 characters as a reader counts them. Counting code
// points would make each accented letter two and cut among the accents; counting bytes would cut
// even earlier.
TEST(Capture, LongSelectionIsCutByCharactersNotTrimmed) {
    World w;
    std::string text = "  ";
    for (int i = 0; i < 100000; ++i)
        text += "e\xCC\x81"; // e + combining acute: one character
    // The two spaces at the end lie beyond the cut. That blanks are not trimmed is shown by the
    // two at the start.
    text += std::string(99998, 'x') + "  ";
    w.copiedText = text;
    auto r = w.run(catalogApp("selection"));
    ASSERT_TRUE(r.ok);
    // Refers into the result, so r has to outlive it.
    const std::string& got = *r.parts[0].text;
    EXPECT_TRUE(got.starts_with("  e\xCC\x81"));
    // 2 spaces + 100000 accented letters + 79998 x's = 180000 characters
    EXPECT_EQ(got.size(), 2 + 100000 * 3 + 79998u);
}

// The old contents are put back only after the clipboard has really changed. Writing them back
// without need would replace a clipboard that was still intact.
TEST(Capture, UntouchedClipboardWhenTheCopyChangesNothing) {
    World w;
    w.desktop.onCopy = nullptr;
    w.run(catalogApp("selection"));
    EXPECT_EQ(w.board.writes, 0);
    EXPECT_EQ(w.board.count, 0);
}

TEST(Capture, EveryClipboardFormatComesBack) {
    World w;
    // Leaves the clipboard without plain text, so keeping just the text would lose everything the
    // user had.
    w.board.contents.reset();
    w.board.others = {{"image/png", kPng}, {"text/html", "<b>hi</b>"}};
    auto r = w.run(catalogApp("selection"));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.parts[0].text, "selected words");
    EXPECT_EQ(w.board.contents, std::nullopt);
    // Compares order as well as content, so the formats must come back in the order in which they
    // were listed.
    EXPECT_EQ(w.board.others, (std::vector<std::pair<std::string, std::string>>{
                                  {"image/png", kPng}, {"text/html", "<b>hi</b>"}}));
}

// Simulates a user who copies something while the capture is reading the clipboard. The selection
// already fetched is still returned, but the newer clipboard must win over the saved one.
TEST(Capture, ACopyOfTheUsersOwnMeanwhileIsKept) {
    World w;
    w.board.onRead = [&] {
        w.board.onRead = nullptr;
        w.board.copied("copied by the user just now");
    };
    auto r = w.run(catalogApp("selection"));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.parts[0].text, "selected words");
    EXPECT_EQ(w.board.contents, "copied by the user just now");
    // No writes at all: putting back the old contents here would destroy what the user has just
    // copied.
    EXPECT_EQ(w.board.writes, 0);
}

struct Utf8Case {
    const char* name;
    std::string in, out;
};
class Utf8 : public ::testing::TestWithParam<Utf8Case> {};
TEST_P(Utf8, BadSequencesBecomeReplacementCharacters) {
    EXPECT_EQ(Capture::validUtf8(GetParam().in), GetParam().out);
}
// A sequence cut short gives one replacement for all its bytes, as E2 82 shows. Bytes that can't
// form a sequence give one each: ED may not be followed by A0, so the surrogate's three bytes
// become three. The literal for the lone continuation byte is split because "b" is a hex digit and
// would be read as part of the escape.
INSTANTIATE_TEST_SUITE_P(
    Capture, Utf8,
    ::testing::Values(Utf8Case{"ascii", "plain", "plain"},
                      Utf8Case{"well_formed", "\xC3\xBC \xF0\x9F\x98\x80",
                               "\xC3\xBC \xF0\x9F\x98\x80"},
                      Utf8Case{"lone_continuation",
                               "a\x80"
                               "b",
                               "a\uFFFDb"},
                      Utf8Case{"cut_short_at_end", "a\xE2\x82", "a\uFFFD"},
                      Utf8Case{"cut_short_midway", "\xE2\x82x", "\uFFFDx"},
                      Utf8Case{"overlong", "\xC0\xAF", "\uFFFD\uFFFD"},
                      Utf8Case{"surrogate", "\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},
                      Utf8Case{"above_unicode", "\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
                      Utf8Case{"latin1", "caf\xE9", "caf\uFFFD"}),
    [](const auto& info) { return std::string(info.param.name); });

// An empty clipboard is a state to restore like any other; the copied selection must not be left
// behind just because there was nothing to put back.
TEST(Capture, EmptyClipboardStaysEmptyAfterCopy) {
    World w;
    w.board.contents.reset();
    auto r = w.run(catalogApp("selection"));
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(w.board.contents, std::nullopt);
}

// The fake changes the clipboard while the chord is being sent, so the wait for a change should
// end without sleeping.
TEST(Capture, CopyReturnsAsSoonAsTheClipboardMoves) {
    World w;
    auto r = w.run(catalogApp("selection"));
    ASSERT_TRUE(r.ok);
    // One activation poll at most, and no 180 ms pause once the copy landed.
    EXPECT_LE(w.clock.sleeps, 1);
}

TEST(Capture, FrontmostWaitPollsEvery40msForAbout700ms) {
    World w;
    Capture c({w.desktop, w.board, w.clock});
    const auto start = w.clock.now();
    // Waiting doesn't activate anything by itself, so the front app stays the same and the wait
    // runs out. After 17 sleeps 680 ms have passed, still under 700, so an eighteenth follows.
    EXPECT_FALSE(c.waitFrontmost(kPid, 0.7));
    EXPECT_EQ(w.clock.now() - start, std::chrono::milliseconds(720)); // 18 polls of 40 ms
    int polls = 0;
    // Brings the target forward during the third sleep, so the second wait should end after 3 × 40
    // = 120 ms instead of running to its limit.
    w.clock.onSleep = [&] {
        if (++polls == 3) w.desktop.front = kPid;
    };
    // The clock goes on from where the first wait ended, so a new starting point is needed.
    const auto second = w.clock.now();
    EXPECT_TRUE(c.waitFrontmost(kPid, 0.7));
    EXPECT_EQ(w.clock.now() - second, std::chrono::milliseconds(120));
}

TEST(Capture, LargestNormalWindowWinsAndTiesGoToTheFront) {
    World w;
    // Windows 2 and 3 both cover 120000, and the one listed first, nearer the front, wins. The
    // larger ones are all ruled out: 4 by its layer, 5 by its owner, 6 for having no layer and 7
    // for having no owner.
    w.desktop.windows = {
        {kPid, 0, 100.0, 100.0, 1},          {kPid, 0, 400.0, 300.0, 2},
        {kPid, 0, 300.0, 400.0, 3},          {kPid, 8, 2000.0, 2000.0, 4}, // panel layer
        {7, 0, 3000.0, 3000.0, 5},           {kPid, std::nullopt, 5000.0, 5000.0, 6},
        {std::nullopt, 0, 5000.0, 5000.0, 7}};
    // Gives each window its own picture, so the returned bytes tell which one was shot.
    for (long long n = 1; n <= 7; ++n)
        w.desktop.images[n] = kPng + std::to_string(n);
    Capture c({w.desktop, w.board, w.clock});
    EXPECT_EQ(c.frontWindowPNG(kPid), kPng + "2");
    // Only the winner may be shot; the choice is made from the list, without taking pictures to
    // compare.
    EXPECT_EQ(w.desktop.shots, std::vector<long long>{2});
}

// A window with a missing width or height counts as having no area, so it can't beat one whose
// size is known.
TEST(Capture, AreaIsZeroWithoutBounds) {
    EXPECT_EQ(Capture::area({1, 0, 10.0, 20.0, 1}), 200.0);
    EXPECT_EQ(Capture::area({1, 0, std::nullopt, 20.0, 1}), 0.0);
    EXPECT_EQ(Capture::area({1, 0, 10.0, std::nullopt, 1}), 0.0);
}

TEST(Capture, WindowWithoutNumberIsNotShot) {
    World w;
    w.desktop.windows = {{kPid, 0, 10.0, 10.0, std::nullopt}};
    Capture c({w.desktop, w.board, w.clock});
    EXPECT_EQ(c.frontWindowPNG(kPid), std::nullopt);
    // Without a number there is nothing to ask the desktop for, so no shot may even be tried.
    EXPECT_TRUE(w.desktop.shots.empty());
}

} // namespace
