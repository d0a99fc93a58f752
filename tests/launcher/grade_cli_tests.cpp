/*
 * Runs the built program with --grade as a child process and judges it by its exit status, its two
 * output streams and the requests that reach a fake HTTP server inside the test. The server's
 * handler plays the service: a POST opens a job, a later request polls it, and one more may fetch
 * the details of the run. Status 0 goes with a verdict, 1 with a grade that failed and gives its
 * reason in the JSON line, and 2 with a command that could not start grading. The type table and
 * the terminal status line are tested in this process, by calling the launcher's functions
 * directly.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <sstream>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "launcher/grade_command.h"
#include "launcher/text_types.h"
#include "platform/net/curl_http_client.h"
#include "support/fake_eval_server.h"
#include "support/manual_clock.h"
#include "support/run_process.h"
#include "support/temp_dir.h"

namespace {
using varnhold::testing::FakeEvalServer;
using varnhold::testing::runProcess;
using varnhold::testing::TempDir;
using Reply = FakeEvalServer::Reply;

// The child's HOME is a fresh temporary directory, so a key file is there only if the test writes
// one, and the key of whoever runs the tests is not picked up.
class GradeCli : public ::testing::Test {
  protected:
    TempDir home;
    // With std::nullopt as the key the variable has no value, and the program turns to the key
    // file under HOME. The policy id is given no value either, which keeps a setting of the
    // surrounding environment out of the run.
    varnhold::testing::ProcessResult grade(const std::string& base, std::vector<std::string> args,
                                           std::optional<std::string> key = "test-key") {
        args.insert(args.begin(), {VARNHOLD_BINARY, "--grade"});
        return runProcess(args, {{"HOME", home.path().string()},
                                 {"BRINDO_API_BASE", base},
                                 {"BRINDO_API_KEY", key},
                                 {"BRINDO_POLICY_ID", std::nullopt}});
    }
};

// Takes the longest path: the POST, the poll of j1, then a request for run r1, because the summary
// has a band and a score but no flaws. The service's "high" is printed as "HIGH".
TEST_F(GradeCli, CompletedJobWithFlawsFromTheRun) {
    FakeEvalServer server([](const FakeEvalServer::Request& r) {
        if (r.method == "POST") return Reply{200, R"({"job_id":"j1"})"};
        if (r.path == "/api/v1/eval/jobs/j1")
            return Reply{200, R"({"status":"completed","run_id":"r1",
                                  "result_summary":{"band":"route_to_fix","score":0.62}})"};
        // Whatever is neither a POST nor the poll of j1 is answered as the request for the run, so
        // the two checks above must come first.
        return Reply{200, R"({"run":{"flaws":[{"severity":"high","criterion":"clarity",
                                                "detail":"Say \"why\"."}]}})"};
    });
    auto file = home.write("notes.md", "# Plan\nShip it.\n");
    auto r = grade(server.base(), {file.string(), "--intent", "Check the plan."});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // Compared as text: parsing would hide the order of the keys, the spacing and the one newline
    // at the end.
    EXPECT_EQ(r.out, R"({"band":"route_to_fix","score":0.62,"flaws":[{"severity":"HIGH",)"
                     R"("criterion":"clarity","detail":"Say \"why\"."}],"run_id":"r1",)"
                     R"("warming":false,"error":null})"
                     "\n");
    EXPECT_EQ(r.err, ""); // progress only at a terminal
    // The POST is the first request of a run. If none arrived, at() throws and the test fails
    // instead of reading past the end.
    auto body = nlohmann::json::parse(server.requests().at(0).body);
    EXPECT_EQ(body["modality"], "document");
    EXPECT_EQ(body["user_prompt"], "Check the plan.");
    // A text file travels under "text", an image under "data_b64". The logical name is the bare
    // file name, without the temporary directory.
    EXPECT_EQ(body["artifact_parts"][0], (nlohmann::json{{"mime_type", "text/markdown"},
                                                         {"logical_name", "notes.md"},
                                                         {"text", "# Plan\nShip it.\n"}}));
    EXPECT_EQ(server.requests().at(0).header("authorization"), "Bearer test-key");
}

TEST_F(GradeCli, ImagesAndGivenModality) {
    // The grade may fail here, since the server records the request body before the reply matters.
    // The HTML body also shows that an error reply need not be JSON.
    FakeEvalServer server([](const auto&) { return Reply{500, "<html>"}; });
    // Ten bytes make three groups of three and one left over, hence the two "=" at the end of the
    // base64 text below.
    auto png = home.write("shot.png", std::string("\x89PNG\r\n\x1a\n\x01\x02", 10));
    auto r = grade(server.base(), {png.string()});
    EXPECT_EQ(r.exitCode, 1);
    // The second piece needs the delimiter j because its text contains )" after the 500, which
    // would end a plain raw string.
    EXPECT_EQ(r.out, R"({"band":"unknown","score":null,"flaws":[],"run_id":null,)"
                     R"j("warming":false,"error":"eval API error (HTTP 500)"})j"
                     "\n");
    auto part = nlohmann::json::parse(server.requests().at(0).body)["artifact_parts"][0];
    EXPECT_EQ(part, (nlohmann::json{{"mime_type", "image/png"},
                                    {"logical_name", "shot.png"},
                                    {"data_b64", "iVBORw0KGgoBAg=="}}));

    // Tab-separated text in a .txt file: with the modality given as spreadsheet, both the type and
    // the extension of the logical name change to match, data.txt to data.tsv.
    auto tsv = home.write("data.txt", "a\tb\n");
    grade(server.base(), {tsv.string(), "--modality", "spreadsheet"});
    // Index 1 is the second run's POST only because the first run stopped after one failed
    // request; a retry on HTTP 500 would shift it.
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

// No fake server is started for these cases. Status 2 tells them from a grade that was tried and
// failed, which gives 1.
TEST_F(GradeCli, UsageErrors) {
    auto file = home.write("a.txt", "x");
    auto noKey = grade("http://127.0.0.1:1", {file.string()}, std::nullopt);
    EXPECT_EQ(noKey.exitCode, 2);
    EXPECT_EQ(noKey.err,
              "varnhold: no eval API key: set BRINDO_API_KEY or write it to ~/.brindo/key\n");
    EXPECT_EQ(noKey.out, "");

    auto missing = grade("http://127.0.0.1:1", {(home.path() / "nope.txt").string()});
    EXPECT_EQ(missing.exitCode, 2);
    EXPECT_NE(missing.err.find("cannot read"), std::string::npos);

    auto binary = grade("http://127.0.0.1:1", {home.write("b.bin", "\xff\xfe\x00").string()});
    EXPECT_EQ(binary.exitCode, 2);

    auto noFile = runProcess({VARNHOLD_BINARY, "--grade"}, {{"HOME", home.path().string()}});
    EXPECT_EQ(noFile.exitCode, 2);
}

// The key file as editors on any system save it.
struct KeyFileCase {
    // Becomes the last part of the test's name, where GoogleTest accepts letters, digits and
    // underscores.
    const char* name;
    std::string content;
};

// WithParamInterface adds just the parameter. TestWithParam would bring in a second
// ::testing::Test beside the one GradeCli already has.
class GradeCliKeyFile : public GradeCli, public ::testing::WithParamInterface<KeyFileCase> {};

TEST_P(GradeCliKeyFile, SendsTheKeyAlone) {
    // A 401 to the POST ends the run at once, so exactly one request is there to look at.
    FakeEvalServer server([](const auto&) { return Reply{401, "{}"}; });
    home.write(".brindo/key", GetParam().content);
    auto r = grade(server.base(), {home.write("a.txt", "x").string()}, std::nullopt);
    EXPECT_EQ(r.exitCode, 1);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests().at(0).header("authorization"), "Bearer file-key");
}

// The byte order mark is a literal of its own because a hex escape takes in as many hex digits as
// follow: joined to "file-key", \xBF would swallow the f.
INSTANTIATE_TEST_SUITE_P(Files, GradeCliKeyFile,
                         ::testing::Values(KeyFileCase{"spaces", "  file-key \n"},
                                           KeyFileCase{"crlf", "file-key\r\n"},
                                           KeyFileCase{"byte_order_mark", "\xEF\xBB\xBF"
                                                                          "file-key\r\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(GradeCli, AKeyThatCannotBeSentIsRefusedWithTheReason) {
    FakeEvalServer server([](const auto&) { return Reply{401, "{}"}; });
    // C3 AF is one non-ASCII letter in UTF-8. Unlike a missing key, which gives status 2 and a
    // message on standard error, this key gives status 1 and an error in the JSON line.
    home.write(".brindo/key", "f\xC3\xAFle-key\n");
    auto r = grade(server.base(), {home.write("a.txt", "x").string()}, std::nullopt);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(nlohmann::json::parse(r.out)["error"],
              "the eval API key is invalid: it contains a character that is not ASCII");
    EXPECT_TRUE(server.requests().empty());
}

// The run id is printed; one that carries the key is left out.
TEST_F(GradeCli, ARunIdHoldingTheKeyIsNotPrinted) {
    // The run id contains the key used below with "run-" in front, so a test for equality alone
    // would miss it. The verdict itself must survive: only run_id turns null.
    FakeEvalServer server([](const FakeEvalServer::Request& r) {
        if (r.method == "POST") return Reply{200, R"({"job_id":"j"})"};
        return Reply{200, R"({"status":"completed","run_id":"run-sk-echo-4711-secret",
                              "result_summary":{"band":"ship","flaws":[]}})"};
    });
    auto r = grade(server.base(), {home.write("a.txt", "x").string()}, "sk-echo-4711-secret");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, R"({"band":"ship","score":null,"flaws":[],"run_id":null,)"
                     R"("warming":false,"error":null})"
                     "\n");
    EXPECT_EQ(server.requests().size(), 2u); // no run detail asked for with it
}

TEST_F(GradeCli, AKeyFileThatIsAFifoIsNoKey) {
    std::filesystem::create_directories(home.path() / ".brindo");
    // Opening a FIFO for reading normally blocks until a writer comes, and none does here.
    ASSERT_EQ(::mkfifo((home.path() / ".brindo/key").c_str(), 0600), 0);
    auto file = home.write("a.txt", "x");
    // Started without grade(), which would put the program first; here timeout has to lead. It
    // exits with 124 when the 20 seconds run out, which is how a hang is told from a refusal.
    auto r = runProcess({"timeout", "20", VARNHOLD_BINARY, "--grade", file.string()},
                        {{"HOME", home.path().string()}, {"BRINDO_API_KEY", std::nullopt}});
    ASSERT_NE(r.exitCode, 124) << "hung on the key file";
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_TRUE(r.err.starts_with("varnhold: no eval API key")) << r.err;
}

TEST_F(GradeCli, AnEchoedKeyNeverReachesStandardOutput) {
    FakeEvalServer server([](const FakeEvalServer::Request& r) {
        // The header is "Bearer " and the key; substr(7) drops those seven characters, so the
        // reply echoes the key once bare and once inside the full header.
        return Reply{400, R"({"error":"key )" + r.header("authorization").substr(7) +
                              R"( unknown; got Authorization: )" + r.header("authorization") +
                              "\"}"};
    });
    auto r = grade(server.base(), {home.write("a.txt", "x").string()}, "sk-echo-4711-secret");
    EXPECT_EQ(r.exitCode, 1);
    // Looks for the middle of the key, so that a mask covering just its start or end fails too.
    EXPECT_EQ(r.out.find("4711"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("4711"), std::string::npos) << r.err;
    // Both places show four bullets for a key of 19 characters, so the mask does not give away its
    // length.
    EXPECT_EQ(
        nlohmann::json::parse(r.out)["error"],
        "key \u2022\u2022\u2022\u2022 unknown; got Authorization: Bearer \u2022\u2022\u2022\u2022");
}

// The part tells the service which language a source file is in, with the
// names of shared-mime-info.
struct MimeCase {
    const char* file;
    std::string mime, modality;
};

class GradeMime : public ::testing::TestWithParam<MimeCase> {};

TEST_P(GradeMime, GuessedFromTheExtension) {
    const auto type = varnhold::launcher::textTypeFor(GetParam().file);
    // Must stop the test when there is no type, since the next lines dereference it.
    ASSERT_TRUE(type);
    EXPECT_EQ(type->mime, GetParam().mime);
    EXPECT_EQ(type->modality, GetParam().modality);
}

INSTANTIATE_TEST_SUITE_P(
    Files, GradeMime,
    ::testing::Values(
        MimeCase{"table.csv", "text/csv", "spreadsheet"},
        MimeCase{"table.tsv", "text/tab-separated-values", "spreadsheet"},
        MimeCase{"main.py", "text/x-python", "code"},
        MimeCase{"app.js", "application/javascript", "code"},
        MimeCase{"app.ts", "text/x-typescript", "code"}, MimeCase{"lib.c", "text/x-csrc", "code"},
        MimeCase{"lib.cpp", "text/x-c++src", "code"}, MimeCase{"lib.h", "text/x-chdr", "code"},
        MimeCase{"lib.rs", "text/rust", "code"}, MimeCase{"main.go", "text/x-go", "code"},
        MimeCase{"Main.java", "text/x-java", "code"},
        MimeCase{"run.sh", "application/x-shellscript", "code"},
        MimeCase{"README.md", "text/markdown", "document"},
        MimeCase{"data.json", "application/json", "code"},
        MimeCase{"page.html", "text/html", "code"}, MimeCase{"style.css", "text/css", "code"},
        MimeCase{"feed.xml", "application/xml", "text"},
        MimeCase{"ci.yaml", "application/x-yaml", "code"},
        MimeCase{"Cargo.toml", "application/toml", "code"},
        MimeCase{"UPPER.PY", "text/x-python", "code"}),
    [](const auto& info) {
        // GoogleTest allows no dot in a test name, so "table.csv" becomes "table_csv". Two files
        // whose names differ just in punctuation would collide.
        std::string name = info.param.file;
        for (char& c : name)
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        return name;
    });

// At a terminal: one status line on standard error, rewritten in place and
// taken away at the end; standard output holds the same JSON line as ever.
TEST_F(GradeCli, OneStatusLineAtATerminal) {
    std::mutex mutex;
    // Counts the polls of one run: the first two are answered as queued and warming, the third as
    // completed. It is set back before the second pass so that both passes see the same replies.
    int polls = 0;
    FakeEvalServer server([&](const FakeEvalServer::Request& r) {
        if (r.method == "POST") return Reply{200, R"({"job_id":"j"})"};
        std::lock_guard lock(mutex);
        if (++polls < 3) return Reply{200, R"({"status":"queued","progress":{"warming":true}})"};
        return Reply{200, R"({"status":"completed","result_summary":{"band":"ship","flaws":[]}})"};
    });
    auto file = home.write("a.txt", "x");
    const varnhold::platform::EnvLookup env =
        [&](const std::string& name) -> std::optional<std::string> {
        if (name == "BRINDO_API_BASE") return server.base();
        if (name == "BRINDO_API_KEY") return "test-key";
        return std::nullopt;
    };
    // The client is a real one and talks to the fake server, but the clock is not the system's, so
    // the 0 s and 3 s expected below do not depend on the speed of the machine.
    varnhold::net::CurlHttpClient http;
    varnhold::testing::ManualClock clock;
    for (bool terminal : {true, false}) {
        std::ostringstream out, err;
        polls = 0;
        const int status = varnhold::launcher::runGradeCommand(
            {"varnhold", "--grade", file.string()},
            {env, home.path(), http, clock, out, err, terminal});
        EXPECT_EQ(status, 0);
        // "warming" is false although two polls said true: the line describes the finished grade.
        EXPECT_EQ(out.str(), R"({"band":"ship","score":null,"flaws":[],"run_id":null,)"
                             R"("warming":false,"error":null})"
                             "\n");
        if (!terminal) {
            EXPECT_EQ(err.str(), "");
            continue;
        }
        const std::string e = err.str();
        EXPECT_EQ(e.find('\n'), std::string::npos) << e; // never a second line
        // \r goes back to the first column and \033[K erases to the end of the line, so each
        // status overwrites the one before, even a longer one.
        EXPECT_NE(e.find("\r\033[Kvarnhold: grading\u2026 0 s / 420 s"), std::string::npos) << e;
        EXPECT_NE(e.find("\r\033[Kvarnhold: grading\u2026 3 s / 420 s (the critic is warming up)"),
                  std::string::npos)
            << e;
        EXPECT_TRUE(e.ends_with("\r\033[K")) << e;
    }
}

} // namespace
