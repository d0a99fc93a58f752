#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "capture/artifact_part.h"
#include "detection/app_detector.h"
#include "platform/capture_desktop.h"
#include "platform/clock.h"

namespace varnhold::capture {

// Turns the work in the front application into parts to grade: its text
// selection when the catalog says so, else a picture of its main window.
// Every call blocks (it waits for the application and the clipboard), so
// callers run it off the GUI thread.
class Capture {
  public:
    struct Platform {
        platform::CaptureDesktop& desktop;
        platform::Pasteboard& pasteboard;
        platform::Clock& clock;
    };

    explicit Capture(Platform platform) : m(std::move(platform)) {}

    CaptureResult capture(const detection::DetectedApp& app);

    // Whether `pid` owns the active window within `timeout` seconds.
    bool waitFrontmost(int pid, double timeout);
    // PNG bytes of the largest normal window of `pid`; nullopt when there is
    // none or its picture could not be had (never an empty or broken image).
    std::optional<std::string> frontWindowPNG(int pid);
    CaptureResult windowShot(const platform::RunningApp& of, const detection::DetectedApp& app,
                             const std::string& fallbackModality, std::optional<std::string> note);

    // Width times height; 0 without bounds.
    static double area(const platform::WindowEntry& entry);
    // The copy chord for the app, or nullopt when it must get none: a
    // terminal with nothing selected passes its copy chord on to the running
    // job as an interrupt, and what a terminal has selected is its PRIMARY.
    static std::optional<platform::CopyKeys> copyKeysFor(const detection::DetectedApp& app);
    // `text` without C0 control characters other than tab and line breaks.
    static std::string withoutControls(std::string_view text);
    // `bytes` as well-formed UTF-8: every ill-formed sequence becomes U+FFFD.
    static std::string validUtf8(std::string_view bytes);

  private:
    // `note` of a capture that fell short, with what the desktop lacks (the
    // likely reason) after it.
    std::string withShortfall(std::string note);
    std::optional<std::string> copySelection(const platform::RunningApp& target,
                                             platform::CopyKeys keys);

    Platform m;
};

} // namespace varnhold::capture
