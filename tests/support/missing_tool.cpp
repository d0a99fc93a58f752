/*
 * Decides whether a test that lacks a tool is skipped or failed, and supplies the lookups behind
 * that choice. missingResult combines the CI variable with the package lists in the source tree
 * and lets whenMissing choose; missingNote calls missingResult again, so its text appears just
 * when the outcome is a failure. PATH, CI, the lists and dpkg's records are read afresh on each
 * call, so a changed environment takes effect at once.
 */
#include "support/missing_tool.h"

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include <unistd.h>

#include "support/run_process.h"
#include "util/files.h"

namespace varnhold::testing {

WhenMissing whenMissing(bool present, bool ci, bool listed) {
    if (present) return WhenMissing::run;
    return ci && listed ? WhenMissing::fail : WhenMissing::skip;
}

bool ciRun(const std::optional<std::string>& ciValue) {
    return ciValue && (*ciValue == "true" || *ciValue == "1");
}

std::vector<std::string> listedPackages(const std::string& listText) {
    std::vector<std::string> out;
    std::istringstream in(listText);
    for (std::string line; std::getline(in, line);) {
        // Without a '#', find gives npos and min turns that into the line's length, a valid
        // position from which erase removes nothing.
        line.erase(std::min(line.find('#'), line.size()));
        std::istringstream words(line);
        for (std::string word; words >> word;)
            out.push_back(word);
    }
    return out;
}

bool listedForInstall(const std::string& package) {
    for (const char* list : {"packages.txt", "packages-test.txt"}) {
        const auto text = files::readFile(std::string(VARNHOLD_SOURCE_DIR) + "/scripts/" + list);
        const auto names = listedPackages(text.value_or(""));
        if (std::find(names.begin(), names.end(), package) != names.end()) return true;
    }
    return false;
}

bool onPath(const std::string& command) {
    // A name with a slash is tested as a path by itself, as a shell does, without a search of
    // PATH.
    if (command.find('/') != std::string::npos) return ::access(command.c_str(), X_OK) == 0;
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');)
        if (!dir.empty() && ::access((dir + "/" + command).c_str(), X_OK) == 0) return true;
    return false;
}

std::optional<bool> packageInstalled(const std::string& package) {
    if (!onPath("dpkg-query")) return std::nullopt;
    // "want flag status": only "installed" counts, not "config-files" or
    // "not-installed" (a package removed, or known from an alternative).
    const auto r = runProcess({"dpkg-query", "-W", "-f=${Status}", package});
    // The leading space matters: "install ok installed" matches, while "unknown ok not-installed"
    // ends in "-installed" and does not.
    return r.exitCode == 0 && r.out.ends_with(" installed");
}

std::optional<Need> firstMissing(const std::vector<Need>& needs) {
    for (const auto& n : needs)
        if (!onPath(n.command)) return n;
    return std::nullopt;
}

::testing::TestPartResult::Type missingResult(const std::string& package) {
    const char* ci = std::getenv("CI");
    const auto decision =
        whenMissing(false, ciRun(ci ? std::optional<std::string>(ci) : std::nullopt),
                    !package.empty() && listedForInstall(package));
    return decision == WhenMissing::fail ? ::testing::TestPartResult::kFatalFailure
                                         : ::testing::TestPartResult::kSkip;
}

std::string missingNote(const std::string& package) {
    if (missingResult(package) != ::testing::TestPartResult::kFatalFailure) return "";
    return "CI=true and scripts/packages*.txt lists " + package + ": it must be installed";
}

} // namespace varnhold::testing
