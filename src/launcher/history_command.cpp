/*
 * Turns stored grade records into one of three outputs: an aligned table, JSON lines or a CSV
 * file. runHistoryCommand checks its options first, so a usage error returns 2 before the database
 * is opened. It then loads the rows, reverses them and hands the same list to a single writer. The
 * formatters above it keep no state between calls; they differ in how they show a missing value:
 * null in JSON, an empty cell in CSV, a dash for a document in the table.
 */
#include "launcher/history_command.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <iomanip>
#include <sstream>

#include <nlohmann/json.hpp>

#include "history/change.h"
#include "history/history_store.h"
#include "launcher/process_values.h"
#include "util/files.h"

namespace varnhold::launcher {
namespace {

using history::Record;

constexpr int kDefaultLimit = 50;

// Whole seconds in UTC, the milliseconds dropped: 1500 gives 1970-01-01T00:00:01Z. Both
// machine-readable outputs use this form, so they do not depend on the reader's time zone.
std::string isoTime(std::int64_t ms) {
    const std::time_t t = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// The table's form of the time: the user's own zone, to the minute.
std::string localTime(std::int64_t ms) {
    const std::time_t t = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
    return buf;
}

// Keys come out in the order they are assigned here, because ordered_json keeps insertion order.
// An absent optional is written as null, so every line has the same keys.
nlohmann::ordered_json jsonOf(const Record& r) {
    using nlohmann::ordered_json;
    auto opt = [](const std::optional<std::string>& s) {
        return s ? ordered_json(*s) : ordered_json(nullptr);
    };
    // Starts as an explicit array, so a record without flaws prints [] and not null.
    ordered_json flaws = ordered_json::array();
    for (const auto& f : r.flaws)
        flaws.push_back(
            {{"severity", f.severity}, {"criterion", f.criterion}, {"detail", f.detail}});
    ordered_json j;
    j["time"] = isoTime(r.timeMs);
    j["app_id"] = r.appId;
    j["app_name"] = r.appName;
    j["document"] = opt(r.document);
    j["modality"] = r.modality;
    j["band"] = eval::BandOps::rawValue(r.band);
    j["score"] = r.score ? ordered_json(*r.score) : ordered_json(nullptr);
    j["run_id"] = opt(r.runId);
    j["iteration"] = r.iteration;
    j["flaws"] = std::move(flaws);
    j["error"] = opt(r.error);
    j["elapsed_sec"] = r.elapsedSec;
    return j;
}

// A spreadsheet runs a cell that starts like a formula: such text is kept
// as text by a leading apostrophe.
std::string csvCell(std::string s) {
    // The apostrophe goes in before the quoting below, so it ends up inside the quotes: =A1,B1
    // becomes "'=A1,B1".
    if (!s.empty() && std::string_view("=+-@\t\r").find(s.front()) != std::string_view::npos)
        s.insert(s.begin(), '\'');
    // Only a comma, quote or line break needs quoting; a quote inside is then doubled, so a"b
    // becomes "a""b".
    if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
    std::string out = "\"";
    for (char c : s) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

// Joins all flaws into one cell, as in "major clarity: vague title; minor tone: too stiff". A
// bullet stands in for an empty severity, and an empty criterion drops out with its colon.
std::string flawsText(const std::vector<eval::Flaw>& flaws) {
    std::string out;
    for (const auto& f : flaws) {
        if (!out.empty()) out += "; ";
        out += f.severity.empty() ? "\u2022" : f.severity;
        out += ' ';
        if (!f.criterion.empty()) out += f.criterion + ": ";
        out += f.detail;
    }
    return out;
}

std::string scoreText(const std::optional<double>& score) {
    const auto p = history::percent(score);
    return p ? std::to_string(*p) : std::string();
}

// The cells of each row must stay in the order of the header's names. Free text goes through
// csvCell, while times, numbers and the band are written as they are.
std::string csvOf(const std::vector<Record>& rows) {
    std::string out = "time,app_id,app_name,document,modality,band,score,run_id,iteration,"
                      "flaws,error,elapsed_sec\r\n";
    for (const auto& r : rows) {
        std::ostringstream score;
        // 17 significant digits are enough to read the same double back; a missing score leaves
        // the cell empty.
        if (r.score) score << std::setprecision(17) << *r.score;
        std::ostringstream elapsed;
        elapsed << std::fixed << std::setprecision(1) << r.elapsedSec;
        const std::vector<std::string> cells = {isoTime(r.timeMs),
                                                csvCell(r.appId),
                                                csvCell(r.appName),
                                                csvCell(r.document.value_or("")),
                                                csvCell(r.modality),
                                                std::string(eval::BandOps::rawValue(r.band)),
                                                score.str(),
                                                csvCell(r.runId.value_or("")),
                                                std::to_string(r.iteration),
                                                csvCell(flawsText(r.flaws)),
                                                csvCell(r.error.value_or("")),
                                                elapsed.str()};
        for (std::size_t i = 0; i < cells.size(); ++i)
            out += (i ? "," : "") + cells[i];
        out += "\r\n";
    }
    return out;
}

// Display columns of UTF-8 text, counting each code point as one.
std::size_t width(const std::string& s) {
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so the three-byte dash used
    // for a missing document counts as 1.
    return static_cast<std::size_t>(
        std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// Needs two passes, since a column's width is known only after every cell is built. Each row must
// have as many cells as the head, because the width loop indexes rows by the head's columns.
void printTable(const std::vector<Record>& rows, std::ostream& out) {
    const std::vector<std::string> head = {"TIME",  "APP",  "DOCUMENT", "BAND",
                                           "SCORE", "ITER", "FLAWS"};
    std::vector<std::vector<std::string>> cells;
    for (const auto& r : rows)
        cells.push_back({localTime(r.timeMs), r.appName.empty() ? r.appId : r.appName,
                         r.document.value_or("\u2014"),
                         std::string(eval::BandOps::rawValue(r.band)), scoreText(r.score),
                         std::to_string(r.iteration),
                         r.error ? "error: " + *r.error : std::to_string(r.flaws.size())});
    std::vector<std::size_t> w(head.size());
    for (std::size_t c = 0; c < head.size(); ++c) {
        w[c] = width(head[c]);
        for (const auto& row : cells)
            w[c] = std::max(w[c], width(row[c]));
    }
    auto line = [&](const std::vector<std::string>& row) {
        std::string s;
        for (std::size_t c = 0; c < row.size(); ++c) {
            s += row[c];
            // The width is the column's maximum, so the subtraction cannot go below zero: a 3-wide
            // cell in an 8-wide column gets 7 spaces. The last column is not padded, which avoids
            // trailing blanks.
            if (c + 1 < row.size()) s += std::string(w[c] - width(row[c]) + 2, ' ');
        }
        out << s << '\n';
    };
    line(head);
    for (const auto& row : cells)
        line(row);
}

} // namespace

int runHistoryCommand(const std::vector<std::string>& args, const HistoryCommandIo& io) {
    int limit = kDefaultLimit;
    const auto csv = argValue(args, "--csv");
    // The flag without a value is an error here; otherwise the command would print to the terminal
    // as if no export had been asked for.
    if (hasFlag(args, "--csv") && !csv) {
        io.err << "varnhold: --csv needs a file: varnhold --history --csv <file>\n";
        return 2;
    }
    if (csv) limit = -1; // an export has every row unless told otherwise
    if (hasFlag(args, "--limit")) {
        const auto text = argValue(args, "--limit").value_or("");
        int n = 0;
        // from_chars stops at the first character that is no digit, so "10x" parses as 10 and is
        // caught by the end check. Empty text and a number too large for int are reported through
        // ec.
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
        if (ec != std::errc() || end != text.data() + text.size() || n < 1) {
            io.err << "varnhold: --limit needs a whole number of rows, 1 or more\n";
            return 2;
        }
        limit = n;
    }
    const std::string app = argValue(args, "--app").value_or("");

    // Stays empty when there is no database file, which still succeeds: a CSV then holds just its
    // header line.
    std::vector<Record> rows;
    // No file yet: no grades yet. Reading never creates one.
    if (files::exists(io.file)) {
        history::Store store(io.file);
        auto got = store.latest(app, std::nullopt, limit);
        if (!got) {
            io.err << "varnhold: the history cannot be read: " << store.lastError() << '\n';
            return 1;
        }
        rows = std::move(*got);
    }
    std::reverse(rows.begin(), rows.end()); // oldest first, as a log reads

    // A CSV export wins over --json and the terminal check, and prints nothing on success. Mode
    // 0600 lets only the owner read the file.
    if (csv) {
        if (!files::writeAtomically(*csv, csvOf(rows), 0600)) {
            io.err << "varnhold: cannot write " << *csv << '\n';
            return 1;
        }
        return 0;
    }
    if (io.terminal && !hasFlag(args, "--json")) {
        if (rows.empty())
            io.out << "No grades yet.\n";
        else
            printTable(rows, io.out);
    } else {
        // Invalid UTF-8 in a stored text is replaced, since dump throws on it by default; the -1
        // indent keeps each record on one line. With no rows nothing is printed, so a reading
        // program sees no stray text.
        for (const auto& r : rows)
            io.out << jsonOf(r).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                   << '\n';
    }
    io.out << std::flush;
    return 0;
}

} // namespace varnhold::launcher
