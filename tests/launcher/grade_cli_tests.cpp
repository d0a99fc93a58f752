#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/fake_eval_server.h"
#include "support/run_process.h"
#include "support/temp_dir.h"

namespace {
using varnhold::testing::FakeEvalServer;
using varnhold::testing::runProcess;
using varnhold::testing::TempDir;
using Reply = FakeEvalServer::Reply;

class GradeCli : public ::testing::Test {
protected:
    TempDir home;
    varnhold::testing::ProcessResult grade(const std::string& base, std::vector<std::string> args,
                                           std::optional<std::string> key = "test-key") {
        args.insert(args.begin(), {VARNHOLD_BINARY, "--grade"});
        return runProcess(args, {{"HOME", home.path().string()},
                                 {"BRINDO_API_BASE", base},
                                 {"BRINDO_API_KEY", key},
                                 {"BRINDO_POLICY_ID", std::nullopt}});
    }
};

TEST_F(GradeCli, CompletedJobWithFlawsFromTheRun) {
    FakeEvalServer server([](const FakeEvalServer::Request& r) {
        if (r.method == "POST") return Reply{200, R"({"job_id":"j1"})"};
        if (r.path == "/api/v1/eval/jobs/j1")
            return Reply{200, R"({"status":"completed","run_id":"r1",
                                  "result_summary":{"band":"route_to_fix","score":0.62}})"};
        return Reply{200, R"({"run":{"flaws":[{"severity":"high","criterion":"clarity",
                                                "detail":"Say \"why\"."}]}})"};
    });
    auto file = home.write("notes.md", "# Plan\nShip it.\n");
    auto r = grade(server.base(), {file.string(), "--intent", "Check the plan."});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, R"({"band":"route_to_fix","score":0.62,"flaws":[{"severity":"HIGH",)"
                     R"("criterion":"clarity","detail":"Say \"why\"."}],"run_id":"r1",)"
                     R"("warming":false,"error":null})"
                     "\n");
    EXPECT_EQ(r.err, ""); // progress only at a terminal
    auto body = nlohmann::json::parse(server.requests().at(0).body);
    EXPECT_EQ(body["modality"], "document");
    EXPECT_EQ(body["user_prompt"], "Check the plan.");
    EXPECT_EQ(body["artifact_parts"][0],
              (nlohmann::json{{"mime_type", "text/markdown"},
                              {"logical_name", "notes.md"},
                              {"text", "# Plan\nShip it.\n"}}));
    EXPECT_EQ(server.requests().at(0).header("authorization"), "Bearer test-key");
}

TEST_F(GradeCli, ImagesAndGivenModality) {
    FakeEvalServer server([](const auto&) { return Reply{500, "<html>"}; });
    auto png = home.write("shot.png", std::string("\x89PNG\r\n\x1a\n\x01\x02", 10));
    auto r = grade(server.base(), {png.string()});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, R"({"band":"unknown","score":null,"flaws":[],"run_id":null,)"
                     R"j("warming":false,"error":"eval API error (HTTP 500)"})j"
                     "\n");
    auto part = nlohmann::json::parse(server.requests().at(0).body)["artifact_parts"][0];
    EXPECT_EQ(part, (nlohmann::json{{"mime_type", "image/png"},
                                    {"logical_name", "shot.png"},
                                    {"data_b64", "iVBORw0KGgoBAg=="}}));

    auto tsv = home.write("data.txt", "a\tb\n");
    grade(server.base(), {tsv.string(), "--modality", "spreadsheet"});
    auto body = nlohmann::json::parse(server.requests().at(1).body);
    EXPECT_EQ(body["modality"], "spreadsheet");
    EXPECT_EQ(body["artifact_parts"][0]["mime_type"], "text/tab-separated-values");
    EXPECT_EQ(body["artifact_parts"][0]["logical_name"], "data.tsv");
}

TEST_F(GradeCli, NotAuthorized) {
    FakeEvalServer server([](const auto&) { return Reply{403, R"({"detail":"x"})"}; });
    auto r = grade(server.base(), {home.write("a.py", "print(1)\n").string()});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(nlohmann::json::parse(r.out)["error"],
              "not authorized \u2014 check your Quorvel key (HTTP 403)");
    EXPECT_EQ(r.out.find("test-key"), std::string::npos);
}

TEST_F(GradeCli, UsageErrors) {
    auto file = home.write("a.txt", "x");
    auto noKey = grade("http://127.0.0.1:1", {file.string()}, std::nullopt);
    EXPECT_EQ(noKey.exitCode, 2);
    EXPECT_EQ(noKey.err, "no eval API key: set BRINDO_API_KEY or write it to ~/.brindo/key\n");
    EXPECT_EQ(noKey.out, "");

    auto missing = grade("http://127.0.0.1:1", {(home.path() / "nope.txt").string()});
    EXPECT_EQ(missing.exitCode, 2);
    EXPECT_NE(missing.err.find("cannot read"), std::string::npos);

    auto binary = grade("http://127.0.0.1:1", {home.write("b.bin", "\xff\xfe\x00").string()});
    EXPECT_EQ(binary.exitCode, 2);

    auto noFile = runProcess({VARNHOLD_BINARY, "--grade"}, {{"HOME", home.path().string()}});
    EXPECT_EQ(noFile.exitCode, 2);
}

TEST_F(GradeCli, KeyFromTheKeyFile) {
    FakeEvalServer server([](const auto&) { return Reply{401, "{}"}; });
    home.write(".brindo/key", "  file-key \n");
    auto r = grade(server.base(), {home.write("a.txt", "x").string()}, std::nullopt);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(server.requests().at(0).header("authorization"), "Bearer file-key");
}

} // namespace
