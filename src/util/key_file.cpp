/*
 * Reads key files line by line: nextLine trims a line, sorts it into group header or entry and
 * leaves the value escaped, and unescape runs only when a value is asked for. The lookup at the
 * end builds on these for a single unlocalized key.
 */
#include "util/key_file.h"

namespace varnhold::keyfile {
namespace {

constexpr bool blank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

// By hand: find_first_not_of calls memchr for every character, and this runs
// on every line of every desktop entry.
std::string_view trimmed(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && blank(s[b]))
        ++b;
    while (e > b && blank(s[e - 1]))
        --e;
    return s.substr(b, e - b);
}

} // namespace

std::string unescape(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        // A backslash that ends the text has nothing to escape and is kept.
        if (raw[i] != '\\' || i + 1 == raw.size()) {
            out += raw[i];
            continue;
        }
        switch (raw[++i]) {
        case 's':
            out += ' ';
            break;
        case 'n':
            out += '\n';
            break;
        case 't':
            out += '\t';
            break;
        case 'r':
            out += '\r';
            break;
        // An unknown escape loses its backslash: `\;` gives `;`, and `\\` gives one backslash.
        default:
            out += raw[i];
        }
    }
    return out;
}

std::string Line::value() const {
    return unescape(raw);
}

// Pass the same `pos` and `line` on each call: `pos` resumes the scan, and an entry leaves `group`
// as the last header set it.
bool nextLine(std::string_view text, std::size_t& pos, Line& line) {
    while (pos < text.size()) {
        auto nl = text.find('\n', pos);
        if (nl == std::string_view::npos) nl = text.size();
        const std::string_view content = trimmed(text.substr(pos, nl - pos));
        // On a last line without a newline this lands one past the end, which the loop condition
        // accepts as finished.
        pos = nl + 1;
        if (content.empty() || content.front() == '#') continue;
        if (content.front() == '[') {
            // The whole line, brackets and all, for a broken header: no group is named so.
            line.group = content.back() == ']' ? content.substr(1, content.size() - 2) : content;
            line.key = line.locale = line.raw = {};
            return true;
        }
        const auto eq = content.find('=');
        if (eq == std::string_view::npos) continue;
        line.key = trimmed(content.substr(0, eq));
        line.locale = {};
        if (!line.key.empty() && line.key.back() == ']') {
            const auto open = line.key.find('[');
            // `Name[de]` has `open` 4 and size 8, so the locale is the 2 characters from 5.
            // `Name[]` fails 6 < 6 and stays whole as the key.
            if (open != std::string_view::npos && open > 0 && open + 2 < line.key.size()) {
                line.locale = line.key.substr(open + 1, line.key.size() - open - 2);
                line.key = trimmed(line.key.substr(0, open));
            }
        }
        if (line.key.empty()) continue; // "=x" names nothing
        // Only the first `=` splits, so `a=b=c` gives `b=c`. Trimming comes before unescaping, so
        // a leading `\s` survives as a space.
        line.raw = trimmed(content.substr(eq + 1));
        return true;
    }
    return false;
}

std::optional<std::string> value(std::string_view text, std::string_view group,
                                 std::string_view key) {
    std::optional<std::string> found;
    if (key.empty()) return found;
    forEachKey(text, [&](const Line& l) {
        // `Name[de]` is passed over when `Name` is asked for, even in the right group.
        if (l.key != key || l.group != group || !l.locale.empty()) return true;
        found = l.value();
        return false;
    });
    return found;
}

} // namespace varnhold::keyfile
