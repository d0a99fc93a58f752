#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace varnhold::launcher {

// What a text file's extension tells: its shared-mime-info type, so that the
// service sees which language a source file is in, and the modality it is
// graded as when the user names none.
struct TextType {
    std::string_view mime;
    std::string_view modality;
    friend bool operator==(const TextType&, const TextType&) = default;
};

// The type of `file` by its extension, case aside; nullopt when the extension
// is not one we know (the file is then plain "text").
std::optional<TextType> textTypeFor(const std::filesystem::path& file);

} // namespace varnhold::launcher
