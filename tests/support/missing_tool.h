#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace varnhold::testing {

// What a test does about a tool or app it needs.
enum class WhenMissing { run, skip, fail };

// Run when it is there. When it is not, skip: the machine is lighter than
// CI's. Except in a CI run (CI=true) for a package the install lists name:
// CI installs those, so one missing is a broken set-up that must not pass.
WhenMissing whenMissing(bool present, bool ci, bool listed);

// Whether this is a CI run: CI=true (or 1), as CI services set it.
bool ciRun(const std::optional<std::string>& ciValue);
// The package names in such a list: one a line, `#` starts a comment.
std::vector<std::string> listedPackages(const std::string& listText);
// Whether scripts/packages.txt or scripts/packages-test.txt lists `package`.
bool listedForInstall(const std::string& package);

// Whether `command` is an executable file in a PATH directory.
bool onPath(const std::string& command);
// Whether dpkg has `package` installed; nullopt without dpkg-query.
std::optional<bool> packageInstalled(const std::string& package);

// What is missing: the command looked for and the package it comes from.
struct Need {
    std::string command, package;
};
// The first need whose command is not on PATH (or, for an absolute path,
// not executable); nullopt when all are there.
std::optional<Need> firstMissing(const std::vector<Need>& needs);

// The gtest result for a test missing `package`: a skip, or a fatal failure
// under CI for a listed one. An empty package (something else went wrong)
// always skips.
::testing::TestPartResult::Type missingResult(const std::string& package);
// Said after the test's own message when it fails for that reason.
std::string missingNote(const std::string& package);

} // namespace varnhold::testing

// Ends the test as a skip, or as a failure under CI when `package` is listed
// for install; stream the reason after it, as after GTEST_SKIP().
#define VARNHOLD_MISSING(package)                                                                  \
    return ::testing::internal::AssertHelper(                                                      \
               ::varnhold::testing::missingResult(package), __FILE__, __LINE__,                    \
               ::varnhold::testing::missingNote(package).c_str()) = ::testing::Message()
