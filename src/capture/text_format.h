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

} // namespace varnhold::capture
