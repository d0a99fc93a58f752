#pragma once

#include <optional>
#include <string>
#include <vector>

namespace varnhold::capture {

// One piece of captured work; a capture fills exactly one of `text` and `dataB64`.
struct ArtifactPart {
    std::string mimeType;
    std::optional<std::string> text;
    std::optional<std::string> dataB64; // Base64 of binary content such as a PNG
    std::string logicalName;
    friend bool operator==(const ArtifactPart&, const ArtifactPart&) = default;
};

// The outcome of one capture: one part on success, none on failure.
struct CaptureResult {
    std::vector<ArtifactPart> parts;
    std::string modality;
    bool ok = false;
    std::optional<std::string> note;
    friend bool operator==(const CaptureResult&, const CaptureResult&) = default;
};

} // namespace varnhold::capture
