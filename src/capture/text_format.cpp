/*
 * Decides what kind of work a piece of text is from the window title it came from. The title is
 * cut into words, and each word is tried as a file name against fixed lists of whole names and
 * extensions until one is recognised. That kind replaces the application's own modality, and the
 * MIME type and extension are then chosen from whichever modality results. Nothing is kept between
 * calls, and no file is opened: only the spelling of the name counts.
 */
#include "capture/text_format.h"

#include <algorithm>
#include <cctype>
#include <iterator>

namespace varnhold::capture {
namespace {

// Entries in these lists must be lower case and without the dot, since they are compared exactly
// with a lower-cased extension.
constexpr std::string_view kCodeExtensions[] = {
    "c",    "h",    "cc",    "cpp",  "cxx",   "c++",     "hpp",   "hh",     "hxx",    "inl",
    "m",    "mm",   "cs",    "java", "kt",    "kts",     "scala", "groovy", "gradle", "go",
    "rs",   "py",   "pyw",   "pyi",  "ipynb", "rb",      "php",   "pl",     "pm",     "lua",
    "js",   "mjs",  "cjs",   "jsx",  "ts",    "tsx",     "vue",   "svelte", "swift",  "dart",
    "sh",   "bash", "zsh",   "fish", "ps1",   "bat",     "cmd",   "sql",    "r",      "jl",
    "hs",   "ml",   "mli",   "fs",   "fsx",   "ex",      "exs",   "erl",    "hrl",    "clj",
    "cljs", "el",   "lisp",  "scm",  "rkt",   "vim",     "json",  "jsonc",  "yaml",   "yml",
    "toml", "ini",  "cfg",   "conf", "xml",   "xsl",     "html",  "htm",    "css",    "scss",
    "sass", "less", "cmake", "mk",   "proto", "graphql", "tf",    "zig",    "nim",    "asm",
    "s",    "f90",  "pas",   "diff", "patch", "nix"};
constexpr std::string_view kProseExtensions[] = {"txt",  "text",     "rst", "org",
                                                 "adoc", "asciidoc", "log"};
constexpr std::string_view kMarkdownExtensions[] = {"md", "markdown", "mdown", "mkd", "mdx"};
// Code files whose names carry no extension, or a prose one.
constexpr std::string_view kCodeNames[] = {"makefile",      "gnumakefile",    "dockerfile",
                                           "containerfile", "jenkinsfile",    "gemfile",
                                           "rakefile",      "cmakelists.txt", "meson.build"};

template <std::size_t N> bool among(const std::string_view (&list)[N], std::string_view s) {
    return std::find(std::begin(list), std::end(list), s) != std::end(list);
}

std::string lower(std::string_view s) {
    std::string out(s);
    // The cast to unsigned char is needed: std::tolower is undefined for negative values, which
    // bytes of UTF-8 text can be where char is signed.
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Dots, slashes, colons and hyphens do not separate, so "src/my-notes.txt:" stays one word for
// modalityOfFileName to trim.
bool isSeparator(char c) {
    return std::isspace(static_cast<unsigned char>(c)) || c == '"' || c == '\'' || c == '`' ||
           c == '(' || c == ')' || c == '[' || c == ']' || c == '<' || c == '>' || c == ',' ||
           c == ';' || c == '|' || c == '*';
}

} // namespace

// The result views a string literal, never `name` or the local copy, so it may outlive the
// argument.
std::string_view modalityOfFileName(std::string_view name) {
    // "notes.txt:" as a shell prompt or a tool says it; "dir/notes.txt".
    while (!name.empty() && (name.back() == ':' || name.back() == '.'))
        name.remove_suffix(1);
    if (auto slash = name.rfind('/'); slash != std::string_view::npos)
        name.remove_prefix(slash + 1);
    const std::string base = lower(name);
    // Whole names go before extensions, or "CMakeLists.txt" would count as "text" for its txt
    // ending.
    if (among(kCodeNames, base)) return "code";
    const auto dot = base.rfind('.');
    // A leading dot starts a hidden file's name, not an extension: ".conf" tells nothing, while
    // "app.conf" is code.
    if (dot == std::string::npos || dot == 0 || dot + 1 == base.size()) return {};
    const std::string_view ext = std::string_view(base).substr(dot + 1);
    if (among(kMarkdownExtensions, ext)) return "document";
    if (among(kProseExtensions, ext)) return "text";
    if (among(kCodeExtensions, ext)) return "code";
    return {};
}

TextKind textKindFor(std::string_view title, std::string_view appModality, bool isBrowser) {
    const bool textWork =
        appModality == "code" || appModality == "text" || appModality == "document";
    std::string modality(appModality);
    if (textWork && !isBrowser) {
        // The first word that names a file of a known kind is the document:
        // titles lead with it ("notes.txt — Kate", "*main.py - Geany",
        // "vim notes.txt"); a host such as user@box.example.com names none.
        std::size_t i = 0;
        // Each pass takes one word; trailing separators leave an empty one with `i` at the end,
        // which stops the loop.
        while (i < title.size()) {
            while (i < title.size() && isSeparator(title[i]))
                ++i;
            std::size_t j = i;
            while (j < title.size() && !isSeparator(title[j]))
                ++j;
            const std::string_view word = title.substr(i, j - i);
            i = j;
            if (word.empty() || word.find('@') != std::string_view::npos) continue;
            // An unknown ending does not stop the search: in "v1.2 main.py" the "2" is passed over
            // and main.py gives "code".
            if (auto kind = modalityOfFileName(word); !kind.empty()) {
                modality = kind;
                break;
            }
        }
    }
    return {modality, textFormatFor(modality)};
}

} // namespace varnhold::capture
