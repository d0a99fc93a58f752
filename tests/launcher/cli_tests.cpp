#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "support/run_process.h"
#include "support/temp_dir.h"

namespace {
using varnhold::testing::ProcessResult;
using varnhold::testing::runProcess;
using varnhold::testing::TempDir;

std::string shippedCatalog() {
    std::ifstream in(std::string(VARNHOLD_SOURCE_DIR) + "/resources/app-catalog.json");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class Cli : public ::testing::Test {
protected:
    TempDir home;
    ProcessResult run(std::vector<std::string> args, const std::string& binary = VARNHOLD_BINARY) {
        args.insert(args.begin(), binary);
        return runProcess(args, {{"HOME", home.path().string()}});
    }
};

int countLines(const std::string& text, const std::string& prefix) {
    int n = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) n += line.rfind(prefix, 0) == 0;
    return n;
}

TEST_F(Cli, SelftestPassesOnTheShippedCatalog) {
    auto r = run({"--selftest"});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(countLines(r.out, "PASS  "), 23) << r.out;
    EXPECT_EQ(countLines(r.out, "FAIL"), 0);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex("\n\nselftest: ALL PASS \\((\\d+) apps\\)\n$")))
        << r.out;
    EXPECT_GE(std::stoi(m[1]), 90);
    EXPECT_EQ(r.err, "");
}

TEST_F(Cli, SelftestAgainstAnEmptyCatalog) {
    auto path = home.write("empty.json", R"({"apps":[]})");
    auto r = run({"--selftest", "--catalog", path.string()});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(countLines(r.out, "FAIL  "), 11) << r.out;
    EXPECT_NE(r.out.find("FAIL  catalog has >= 50 apps (0)\n"), std::string::npos);
    EXPECT_NE(r.out.find("PASS  unknown bundle -> nil\n"), std::string::npos);
    EXPECT_NE(r.out.find("PASS  all primary_modalities valid\n"), std::string::npos);
    EXPECT_NE(r.out.find("FAIL  workflow node from current app\n"), std::string::npos);
    EXPECT_TRUE(r.out.ends_with("\nselftest: 11 FAILURE(S)\n")) << r.out;
}

TEST_F(Cli, SelftestWith49GoodAppsFailsOnlyTheCount) {
    auto doc = nlohmann::ordered_json::parse(shippedCatalog());
    auto& apps = doc["apps"];
    const std::vector<std::string> needed = {"figma", "figjam", "vscode", "notion", "premiere",
                                             "jetbrains", "google_docs", "google_sheets"};
    nlohmann::ordered_json kept = nlohmann::ordered_json::array();
    for (const auto& a : apps)
        if (std::find(needed.begin(), needed.end(), a["id"]) != needed.end()) kept.push_back(a);
    for (const auto& a : apps)
        if (kept.size() < 49 && std::find(needed.begin(), needed.end(), a["id"]) == needed.end())
            kept.push_back(a);
    doc["apps"] = kept;
    auto path = home.write("49.json", doc.dump());
    auto r = run({"--selftest", "--catalog", path.string()});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.out.starts_with("FAIL  catalog has >= 50 apps (49)\n")) << r.out;
    EXPECT_EQ(countLines(r.out, "PASS  "), 22) << r.out;
    EXPECT_TRUE(r.out.ends_with("\nselftest: 1 FAILURE(S)\n"));
}

TEST_F(Cli, MalformedBrindoCatalogFallsBackSilently) {
    home.write(".brindo/app-catalog.json", "{broken");
    auto r = run({"--selftest", "--detect"}); // the self-test wins over the probe
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("selftest: ALL PASS"), std::string::npos);
}

TEST_F(Cli, FindsResourcesBesideAnInstalledCopyAndWarnsWithout) {
    TempDir prefix;
    std::filesystem::create_directories(prefix.path() / "bin");
    auto exe = prefix.path() / "bin/varnhold";
    std::filesystem::copy_file(VARNHOLD_BINARY, exe);
    auto bare = run({"--selftest"}, exe.string());
    EXPECT_EQ(bare.exitCode, 1);
    EXPECT_EQ(bare.err, "Varnhold: WARNING \u2014 app-catalog.json failed to load; running with "
                        "an empty catalog (Grade disabled).\n");
    EXPECT_TRUE(bare.out.ends_with("selftest: 11 FAILURE(S)\n"));

    prefix.write("share/varnhold/app-catalog.json", shippedCatalog());
    auto installed = run({"--selftest"}, exe.string());
    EXPECT_EQ(installed.exitCode, 0) << installed.out;
    EXPECT_EQ(installed.err, "");
}

TEST_F(Cli, HelpAndVersion) {
    auto help = run({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.out.find("--selftest"), std::string::npos);
    auto version = run({"--version"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_TRUE(std::regex_match(version.out, std::regex("varnhold \\d+\\.\\d+\\.\\d+\n")));
}

} // namespace
