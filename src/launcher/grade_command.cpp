#include "launcher/grade_command.h"

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "capture/text_format.h"
#include "eval/eval_bridge.h"
#include "launcher/process_values.h"
#include "util/base64.h"
#include "util/files.h"
#include "util/unicode.h"

namespace varnhold::launcher {
namespace {

using eval::Verdict;

constexpr std::size_t kGradeFileLimit = 64u << 20;

std::string guessTextModality(const std::filesystem::path& file) {
    static const std::map<std::string, std::string> byExtension = {
        {"md", "document"},     {"markdown", "document"}, {"rst", "document"},
        {"csv", "spreadsheet"}, {"tsv", "spreadsheet"},   {"c", "code"},
        {"cc", "code"},         {"cpp", "code"},          {"cxx", "code"},
        {"h", "code"},          {"hpp", "code"},          {"py", "code"},
        {"js", "code"},         {"jsx", "code"},          {"ts", "code"},
        {"tsx", "code"},        {"go", "code"},           {"rs", "code"},
        {"java", "code"},       {"kt", "code"},           {"swift", "code"},
        {"rb", "code"},         {"php", "code"},          {"cs", "code"},
        {"sh", "code"},         {"sql", "code"},          {"json", "code"},
        {"yaml", "code"},       {"yml", "code"},          {"toml", "code"},
        {"html", "code"},       {"css", "code"}};
    std::string ext = text::toLower(file.extension().string());
    if (!ext.empty()) ext.erase(0, 1);
    auto it = byExtension.find(ext);
    return it == byExtension.end() ? "text" : it->second;
}

// The shared-mime-info type of a text file by its extension, so that the
// service sees which language a source file is in; nullopt when unknown.
std::optional<std::string> textMime(const std::filesystem::path& file) {
    static const std::map<std::string, std::string> byExtension = {
        {"csv", "text/csv"},
        {"tsv", "text/tab-separated-values"},
        {"md", "text/markdown"},
        {"markdown", "text/markdown"},
        {"rst", "text/x-rst"},
        {"py", "text/x-python"},
        {"js", "application/javascript"},
        {"mjs", "application/javascript"},
        {"jsx", "text/jsx"},
        {"ts", "text/x-typescript"},
        {"tsx", "text/x-typescript"},
        {"c", "text/x-csrc"},
        {"h", "text/x-chdr"},
        {"cpp", "text/x-c++src"},
        {"cc", "text/x-c++src"},
        {"cxx", "text/x-c++src"},
        {"hpp", "text/x-c++hdr"},
        {"hh", "text/x-c++hdr"},
        {"rs", "text/rust"},
        {"go", "text/x-go"},
        {"java", "text/x-java"},
        {"kt", "text/x-kotlin"},
        {"swift", "text/x-swift"},
        {"rb", "application/x-ruby"},
        {"php", "application/x-php"},
        {"cs", "text/x-csharp"},
        {"lua", "text/x-lua"},
        {"sh", "application/x-shellscript"},
        {"bash", "application/x-shellscript"},
        {"sql", "application/sql"},
        {"json", "application/json"},
        {"html", "text/html"},
        {"htm", "text/html"},
        {"css", "text/css"},
        {"xml", "application/xml"},
        {"yaml", "application/x-yaml"},
        {"yml", "application/x-yaml"},
        {"toml", "application/toml"}};
    std::string ext = text::toLower(file.extension().string());
    if (!ext.empty()) ext.erase(0, 1);
    auto it = byExtension.find(ext);
    if (it == byExtension.end()) return std::nullopt;
    return it->second;
}

// One status line, rewritten in place on a terminal.
std::string statusLine(const eval::EvalBridge::Progress& p) {
    using Stage = eval::EvalBridge::Progress::Stage;
    std::string line = "\r\033[Kvarnhold: ";
    if (p.stage == Stage::submitted) return line + "submitted, waiting for the verdict\u2026";
    line += "grading\u2026 " + std::to_string(static_cast<long long>(p.elapsedSec)) + " s / " +
            std::to_string(static_cast<long long>(p.deadlineSec)) + " s";
    if (p.warming) line += " (the critic is warming up)";
    return line;
}

std::optional<std::string> imageMime(std::string_view bytes) {
    if (bytes.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
    if (bytes.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
    return std::nullopt;
}

nlohmann::ordered_json verdictLine(const Verdict& v) {
    using nlohmann::ordered_json;
    ordered_json flaws = ordered_json::array();
    for (const auto& f : v.flaws)
        flaws.push_back(
            {{"severity", f.severity}, {"criterion", f.criterion}, {"detail", f.detail}});
    ordered_json line;
    line["band"] = eval::BandOps::rawValue(v.band);
    line["score"] = v.score ? ordered_json(*v.score) : ordered_json(nullptr);
    line["flaws"] = std::move(flaws);
    line["run_id"] = v.runId ? ordered_json(*v.runId) : ordered_json(nullptr);
    line["warming"] = v.warming;
    line["error"] = v.error ? ordered_json(*v.error) : ordered_json(nullptr);
    return line;
}

} // namespace

int runGradeCommand(const std::vector<std::string>& args, const GradeCommandIo& io) {
    const auto file = argValue(args, "--grade");
    if (!file) {
        io.err << "varnhold: --grade needs a file: varnhold --grade <file> [--modality M] "
                  "[--intent TEXT]\n";
        return 2;
    }
    auto bytes = files::readFile(*file, kGradeFileLimit);
    if (!bytes) {
        io.err << "varnhold: cannot read " << *file << '\n';
        return 2;
    }
    const auto key = eval::EvalBridge::apiKey(io.env, io.home);
    if (!key) {
        io.err << "varnhold: no eval API key: set BRINDO_API_KEY or write it to ~/.brindo/key\n";
        return 2;
    }

    const std::filesystem::path path(*file);
    capture::ArtifactPart part;
    std::string modality;
    if (auto mime = imageMime(*bytes)) {
        modality = argValue(args, "--modality").value_or("image");
        part.mimeType = *mime;
        part.dataB64 = text::base64Encode(*bytes);
        bytes.reset(); // the encoded copy is all that is needed from here
        part.logicalName = path.filename().string();
    } else if (text::isValidUtf8(*bytes)) {
        modality = argValue(args, "--modality").value_or(guessTextModality(path));
        part.text = std::move(*bytes);
        if (auto mime = textMime(path)) {
            part.mimeType = *mime;
            part.logicalName = path.filename().string();
        } else {
            const auto format = capture::textFormatFor(modality);
            part.mimeType = format.mimeType;
            part.logicalName = path.stem().string() + "." + format.extension;
        }
    } else {
        io.err << "varnhold: " << *file << " is neither UTF-8 text nor a PNG or JPEG image\n";
        return 2;
    }
    const std::string intent =
        argValue(args, "--intent").value_or("Validate this work before it ships.");

    eval::EvalBridge::Context ctx{io.http, io.clock, eval::EvalBridge::base(io.env)};
    if (io.showProgress)
        ctx.progress = [&](const eval::EvalBridge::Progress& p) {
            io.err << statusLine(p) << std::flush;
        };
    std::vector<capture::ArtifactPart> parts;
    parts.push_back(std::move(part));
    const Verdict verdict = eval::EvalBridge::grade(ctx, std::move(parts), modality, std::nullopt,
                                                    io.env("BRINDO_POLICY_ID"), intent, *key);
    if (io.showProgress) io.err << "\r\033[K" << std::flush; // the status line goes away
    io.out << verdictLine(verdict).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
           << '\n'
           << std::flush;
    return verdict.error ? 1 : 0;
}

} // namespace varnhold::launcher
