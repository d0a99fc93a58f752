/*
 * Maps a file name's extension to a MIME type and a modality through one constant table.
 * textTypeFor() brings the extension to the table's form, then scans the rows in order and returns
 * a copy of the matching type. The file itself is never opened, so the path need not exist.
 */
#include "launcher/text_types.h"

#include <algorithm>
#include <array>
#include <string>

#include "util/unicode.h"

namespace varnhold::launcher {
namespace {

// The extension is held in lower case and without its dot, the form the lookup compares; a row
// written otherwise would never match. The views point at string literals, so a TextType copied
// out of the table stays valid.
struct Row {
    std::string_view extension;
    TextType type;
};

// One row per extension, so that the type and the modality cannot disagree.
constexpr std::array kRows{
    Row{"csv", {"text/csv", "spreadsheet"}},
    Row{"tsv", {"text/tab-separated-values", "spreadsheet"}},
    Row{"md", {"text/markdown", "document"}},
    Row{"markdown", {"text/markdown", "document"}},
    Row{"rst", {"text/x-rst", "document"}},
    Row{"py", {"text/x-python", "code"}},
    Row{"js", {"application/javascript", "code"}},
    Row{"mjs", {"application/javascript", "code"}},
    Row{"jsx", {"text/jsx", "code"}},
    Row{"ts", {"text/x-typescript", "code"}},
    Row{"tsx", {"text/x-typescript", "code"}},
    Row{"c", {"text/x-csrc", "code"}},
    Row{"h", {"text/x-chdr", "code"}},
    Row{"cpp", {"text/x-c++src", "code"}},
    Row{"cc", {"text/x-c++src", "code"}},
    Row{"cxx", {"text/x-c++src", "code"}},
    Row{"hpp", {"text/x-c++hdr", "code"}},
    Row{"hh", {"text/x-c++hdr", "code"}},
    Row{"rs", {"text/rust", "code"}},
    Row{"go", {"text/x-go", "code"}},
    Row{"java", {"text/x-java", "code"}},
    Row{"kt", {"text/x-kotlin", "code"}},
    Row{"swift", {"text/x-swift", "code"}},
    Row{"rb", {"application/x-ruby", "code"}},
    Row{"php", {"application/x-php", "code"}},
    Row{"cs", {"text/x-csharp", "code"}},
    Row{"lua", {"text/x-lua", "code"}},
    Row{"sh", {"application/x-shellscript", "code"}},
    Row{"bash", {"application/x-shellscript", "code"}},
    Row{"sql", {"application/sql", "code"}},
    Row{"json", {"application/json", "code"}},
    Row{"html", {"text/html", "code"}},
    Row{"htm", {"text/html", "code"}},
    Row{"css", {"text/css", "code"}},
    // Markup as often as data: graded as text, its type still told.
    Row{"xml", {"application/xml", "text"}},
    Row{"yaml", {"application/x-yaml", "code"}},
    Row{"yml", {"application/x-yaml", "code"}},
    Row{"toml", {"application/toml", "code"}},
};

} // namespace

std::optional<TextType> textTypeFor(const std::filesystem::path& file) {
    // Only the last suffix counts, dot included: "notes.old.MD" gives ".md". A name such as
    // ".bashrc" has no extension and ends at the next line.
    std::string ext = text::toLower(file.extension().string());
    if (ext.empty()) return std::nullopt;
    // Drops the dot. For "notes." the extension is just ".", which becomes empty here and matches
    // no row.
    ext.erase(0, 1);
    const auto it =
        std::find_if(kRows.begin(), kRows.end(), [&](const Row& r) { return r.extension == ext; });
    if (it == kRows.end()) return std::nullopt;
    return it->type;
}

} // namespace varnhold::launcher
