#pragma once

#include <string>
#include <string_view>

namespace varnhold::capture {

struct TextFormat {
    const char* mimeType;
    const char* extension;
};

// How text of a modality travels to the eval API.
inline TextFormat textFormatFor(std::string_view modality) {
    if (modality == "code") return {"text/x-code", "txt"};
    if (modality == "spreadsheet") return {"text/tab-separated-values", "tsv"};
    if (modality == "document") return {"text/markdown", "md"};
    return {"text/plain", "txt"};
}

// What selected text is graded as: the kind of the document the window's
// title names (notes.txt in a code editor or a terminal is prose, main.py in
// a plain editor is code), else the app's own modality. Only apps whose work
// is text are judged by their title; a browser's title is a page's, not a file's.
struct TextKind {
    std::string modality;
    TextFormat format;
};
TextKind textKindFor(std::string_view title, std::string_view appModality, bool isBrowser = false);

// The modality a file name's extension stands for ("code", "text",
// "document"); empty when it tells nothing.
std::string_view modalityOfFileName(std::string_view name);

} // namespace varnhold::capture
