#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace varnhold::x11 {

class XConnection;

// Reads the text of an X selection as UTF8_STRING on a connection of its own.
// Qt asks for "text/plain" first, which GTK hands out with every line break
// turned into CR LF; UTF8_STRING is the text as the user has it.
class X11SelectionReader {
public:
    enum class Which { clipboard, primary };
    X11SelectionReader();
    ~X11SelectionReader();
    // Nullopt when nobody owns the selection, it has no text, or the owner
    // does not answer within `timeout`.
    std::optional<std::string> read(Which which,
                                    std::chrono::milliseconds timeout = std::chrono::milliseconds(1500));

private:
    std::mutex m_mutex;
    std::unique_ptr<XConnection> m_x;
    unsigned long m_window = 0;
};

} // namespace varnhold::x11
