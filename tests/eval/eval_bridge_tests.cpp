/*
 * Checks the client of the eval service over real HTTP against small local servers, from reading
 * the address and the key to the verdict a user sees. Flow joins the real curl client to a manual
 * clock, so deadlines of minutes pass at once. A grade submits a job, polls its status until it
 * ends or the deadline passes, and may then fetch the run for its flaws; ScriptedService plays
 * those three answers. An iteration is a single request. The later tests cover what must not get
 * out: keys sent unencrypted or echoed in error texts, and secrets in run ids.
 */
#include <gtest/gtest.h>

#include <map>

#include "eval/eval_bridge.h"
#include "platform/net/curl_http_client.h"
#include "support/fake_eval_server.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"

namespace {
using namespace varnhold;
namespace vt = varnhold::testing;
using eval::Band;
using eval::Flaw;
using eval::Verdict;
using nlohmann::json;
using vt::FakeEvalServer;
using Reply = FakeEvalServer::Reply;
namespace EvalBridge = eval::EvalBridge;

// A lookup over a fixed map in place of the process environment, so variables set on the machine
// do not change a result. The map is captured by value, since the lambda outlives the call. A
// missing name gives nullopt, which stays distinct from a name with a value.
platform::EnvLookup envOf(std::map<std::string, std::string> vars) {
    return [vars](const std::string& name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

// The third field is the base64 data, left out here because the part carries text.
capture::ArtifactPart textPart(std::string text) {
    return {"text/plain", std::move(text), std::nullopt, "work.txt"};
}

// A flow against a base URL with the real client and a clock that never waits.
struct Flow {
    // ctx is built from http and clock, so both are declared before it and are ready when it is
    // initialised.
    explicit Flow(std::string base) : ctx{http, clock, std::move(base)} {}
    net::CurlHttpClient http;
    vt::ManualClock clock;
    EvalBridge::Context ctx;

    // Grades one small text part. The defaults suit tests that care about the service's answers;
    // the rest pass their own deadline or key.
    Verdict grade(double deadline = 420, std::optional<std::string> vertical = std::nullopt,
                  std::optional<std::string> policy = std::nullopt, std::string key = "k") {
        return EvalBridge::grade(ctx, {textPart("hello")}, "text", vertical, policy, "Validate.",
                                 key, deadline);
    }
};

TEST(EvalBase, TrimsAndStripsTrailingSlashes) {
    EXPECT_EQ(EvalBridge::base(envOf({{"BRINDO_API_BASE", " \thttps://e.test//\t "}})),
              "https://e.test");
    EXPECT_EQ(EvalBridge::base(envOf({{"BRINDO_API_BASE", ""}})), "");
    // The line break ends the text, so the slash before it is no longer trailing and stays as
    // well.
    EXPECT_EQ(EvalBridge::base(envOf({{"BRINDO_API_BASE", "https://e.test/\n"}})),
              "https://e.test/\n"); // line breaks are not trimmed
    EXPECT_TRUE(EvalBridge::base(envOf({})).starts_with("https://"));
}

// What a key file holds, and the key read from it.
struct KeyFileCase {
    // Becomes part of the test's name, where GoogleTest accepts only letters, digits and
    // underscores. The other case tables here follow the same rule.
    const char* name;
    std::string content;
    std::optional<std::string> key;
};

class EvalKeyFile : public ::testing::TestWithParam<KeyFileCase> {};

// The lookup knows no variables, so the key can come only from the file below the temporary home.
TEST_P(EvalKeyFile, Read) {
    vt::TempDir home;
    home.write(".brindo/key", GetParam().content);
    EXPECT_EQ(EvalBridge::apiKey(envOf({}), home.path()), GetParam().key);
}

// A leading byte order mark goes before the blanks: in "bom_crlf_and_spaces" the mark is dropped,
// then two spaces in front and a space with two line ends behind, which leaves "bk_live_1". A file
// that is not UTF-8 holds no key. One literal is split after \xBF because a hex escape takes in
// all hex digits that follow, and the b of "bk" is one.
INSTANTIATE_TEST_SUITE_P(
    Files, EvalKeyFile,
    ::testing::Values(KeyFileCase{"plain", "bk_live_1", "bk_live_1"},
                      KeyFileCase{"crlf", "bk_live_1\r\n", "bk_live_1"},
                      KeyFileCase{"bom",
                                  "\xEF\xBB\xBF"
                                  "bk_live_1\n",
                                  "bk_live_1"},
                      KeyFileCase{"bom_crlf_and_spaces", "\xEF\xBB\xBF  bk_live_1 \r\n\r\n",
                                  "bk_live_1"},
                      KeyFileCase{"bom_only", "\xEF\xBB\xBF\r\n", std::nullopt},
                      // Only a leading mark is stripped; the send refuses the rest.
                      KeyFileCase{"bom_inside", "bk_\xEF\xBB\xBFlive", "bk_\xEF\xBB\xBFlive"},
                      KeyFileCase{"not_utf8", "bk_\xFF\xFE", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Goes through the sources in turn with one home: no file, a file of blanks, then a file with a
// key. A key from the environment wins over the file and keeps its spaces, while the one from the
// file is trimmed.
TEST(EvalKey, EnvironmentAsSetFileTrimmed) {
    vt::TempDir home;
    EXPECT_EQ(EvalBridge::apiKey(envOf({}), home.path()), std::nullopt);
    home.write(".brindo/key", "\n\n  \n");
    EXPECT_EQ(EvalBridge::apiKey(envOf({}), home.path()), std::nullopt);
    home.write(".brindo/key", "  file-key\n");
    EXPECT_EQ(EvalBridge::apiKey(envOf({}), home.path()), "file-key");
    EXPECT_EQ(EvalBridge::apiKey(envOf({{"BRINDO_API_KEY", ""}}), home.path()), "file-key");
    EXPECT_EQ(EvalBridge::apiKey(envOf({{"BRINDO_API_KEY", " env-key "}}), home.path()),
              " env-key ");
}

// Uses a raw server because the order of the headers and the exact bytes of the body matter here,
// which a parsed request would not show.
TEST(EvalRequest, HeadersInOrderAndCompactBody) {
    vt::RawServer raw("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
    Flow flow(raw.base());
    json body = {{"a", 1}};
    auto result = EvalBridge::request(flow.ctx, "POST", raw.base() + "/x", " key ", &body);
    ASSERT_TRUE(result);
    const std::string got = raw.received();
    const auto at = [&](const char* h) { return got.find(h); };
    // The key " key " is sent as it stands: one space belongs to "Bearer ", the next to the key,
    // hence two before the word and one before the line end.
    ASSERT_NE(at("Authorization: Bearer  key \r\n"), std::string::npos) << got;
    EXPECT_LT(at("Authorization: "), at("Accept: application/json\r\n"));
    EXPECT_LT(at("Accept: application/json\r\n"), at("User-Agent: Varnhold-Companion\r\n"));
    EXPECT_LT(at("User-Agent: "), at("Content-Type: application/json\r\n"));
    // The body follows the blank line directly and has no spaces or final newline.
    EXPECT_TRUE(got.ends_with("\r\n\r\n{\"a\":1}")) << got;
}

struct StatusCase {
    const char* name;
    int status;
    std::string body;
    // When set, the text expected under "error" in the returned object.
    std::optional<std::string> error; // nullopt: the result itself is absent
};

class EvalRequestStatus : public ::testing::TestWithParam<StatusCase> {};

// Sends one GET and receives the given status and body. An absent result stands for an answer that
// cannot be used, while a result with "error" carries a text to show.
TEST_P(EvalRequestStatus, ErrorTexts) {
    const auto& c = GetParam();
    FakeEvalServer server([&](const auto&) { return Reply{c.status, c.body, "application/json"}; });
    Flow flow(server.base());
    auto result = EvalBridge::request(flow.ctx, "GET", server.base() + "/x", "k");
    if (!c.error) {
        EXPECT_FALSE(result) << result->dump();
        return;
    }
    ASSERT_TRUE(result);
    EXPECT_EQ((*result)["error"], *c.error);
}

// The text is chosen in order: the service's own "error", then "detail", then "message", and
// otherwise a general text with the status number. For 401 and 403 "detail" is passed over for the
// hint about the key, but "error" still wins. A "detail" that is not text, like the array sent
// with 422, does not count. With status 200 a body that is not a JSON object gives no result.
INSTANTIATE_TEST_SUITE_P(
    Answers, EvalRequestStatus,
    ::testing::Values(
        StatusCase{"unauthorized", 401, "{}",
                   "not authorized \u2014 check your Quorvel key (HTTP 401)"},
        StatusCase{"forbidden_detail_ignored", 403, R"({"detail":"nope"})",
                   "not authorized \u2014 check your Quorvel key (HTTP 403)"},
        StatusCase{"forbidden_keeps_error", 403, R"({"error":"key revoked"})", "key revoked"},
        StatusCase{"html_500", 500, "<html>oops</html>", "eval API error (HTTP 500)"},
        StatusCase{"array_detail_422", 422, R"({"detail":[{"loc":"x"}]})",
                   "eval API error (HTTP 422)"},
        StatusCase{"message_404", 404, R"({"message":"no such job"})", "no such job"},
        StatusCase{"detail_before_message", 400, R"({"detail":"d","message":"m"})", "d"},
        StatusCase{"array_200", 200, "[1,2]", std::nullopt},
        StatusCase{"html_200", 200, "<html></html>", std::nullopt},
        StatusCase{"empty_200", 200, "", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// A good answer comes back unchanged. An error answer keeps its entries and gains "error": the 418
// body has "detail" and "extra" and returns with "error":"teapot" added.
TEST(EvalRequest, SuccessKeepsOtherEntriesAndErrorsKeepTheirs) {
    FakeEvalServer server([](const auto& r) {
        return r.path == "/ok" ? Reply{200, R"({"job_id":"j"})"}
                               : Reply{418, R"({"detail":"teapot","extra":1})"};
    });
    Flow flow(server.base());
    EXPECT_EQ(*EvalBridge::request(flow.ctx, "GET", server.base() + "/ok", "k"),
              json::parse(R"({"job_id":"j"})"));
    EXPECT_EQ(*EvalBridge::request(flow.ctx, "GET", server.base() + "/err", "k"),
              json::parse(R"({"detail":"teapot","extra":1,"error":"teapot"})"));
    // An address that cannot be parsed gives an absent result like other transport failures, not
    // an exception.
    EXPECT_FALSE(EvalBridge::request(flow.ctx, "GET", "not a url", "k"));
}

TEST(EvalRequest, TransportFailuresAreAbsent) {
    int port;
    {
        // The server lives only inside this block. Its port was free a moment ago and nobody
        // listens on it afterwards, so the connection fails at once.
        FakeEvalServer gone([](const auto&) { return Reply{}; });
        // Searching from the end finds the colon before the port, not the one after "http".
        port = std::stoi(gone.base().substr(gone.base().rfind(':') + 1));
    }
    Flow nobody("http://127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(nobody.grade().error, "could not reach the eval API");

    vt::RawServer silent("");
    Flow slow(silent.base());
    // Shortened so that the test waits 0.3 seconds for the answer that does not come, rather than
    // the context's usual timeout.
    slow.ctx.timeout = std::chrono::milliseconds(300);
    EXPECT_EQ(slow.grade().error, "could not reach the eval API");

    Flow empty("");
    EXPECT_EQ(empty.grade().error, "could not reach the eval API");
}

TEST(EvalRequest, OversizedBodyIsNoAnswer) {
    // 33u << 20 is 34,603,008 bytes of text. The client's size limit must lie below this and above
    // the 5 MiB answers that AHugeServerTextIsCut expects to be read.
    const std::string huge = "{\"x\":\"" + std::string(33u << 20, 'a') + "\"}";
    FakeEvalServer server([&](const auto&) { return Reply{200, huge}; });
    Flow flow(server.base());
    EXPECT_FALSE(EvalBridge::request(flow.ctx, "GET", server.base() + "/big", "k"));
}

TEST(EvalGrade, SubmissionBodies) {
    // The error ends a grade at its submission, so each call leaves one request to compare.
    FakeEvalServer server([](const auto&) { return Reply{400, R"({"error":"stop here"})"}; });
    Flow flow(server.base());
    // The accent U+0301 combines with the e before it. The 3999 letters and this pair are 4001
    // code points but 4000 characters as a reader counts them. The body must keep the accent with
    // its letter and drop "tail".
    const std::string longIntent = std::string(3999, 'x') + "e\u0301" + "tail";
    EvalBridge::grade(flow.ctx, {textPart("a"), {"image/png", std::nullopt, std::nullopt, "w.png"}},
                      "code", "", "", longIntent, "k");
    EvalBridge::grade(flow.ctx, {}, "text", std::nullopt, "pol-1", "i", "k");
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].path, "/api/v1/eval/jobs");
    EXPECT_EQ(reqs[0].header("content-type"), "application/json");
    // Compared as parsed JSON, so the order of the entries does not matter here. The image has
    // neither text nor data, and its part then holds just the type and the name.
    EXPECT_EQ(json::parse(reqs[0].body),
              (json{{"submission", "async"},
                    {"modality", "code"},
                    {"user_prompt", std::string(3999, 'x') + "e\u0301"},
                    {"vertical", ""},
                    {"artifact_parts",
                     {{{"mime_type", "text/plain"}, {"logical_name", "work.txt"}, {"text", "a"}},
                      {{"mime_type", "image/png"}, {"logical_name", "w.png"}}}}}));
    auto second = json::parse(reqs[1].body);
    // The optional entries are independent: a policy is sent without a vertical, and an absent
    // vertical leaves no entry. An empty list of parts is still sent, as an empty array.
    EXPECT_EQ(second["policy_id"], "pol-1");
    EXPECT_FALSE(second.contains("vertical"));
    EXPECT_EQ(second["artifact_parts"], json::array());
}

// Texts that need escaping, or are not UTF-8: the body sent is the compact
// JSON text of the same tree, byte for byte, or none when a text cannot be
// sent as JSON.
struct BodyTextCase {
    const char* name;
    std::string text;
    bool valid;
};
class EvalBodyText : public ::testing::TestWithParam<BodyTextCase> {};
// Puts the text through both calls that build a body, as a part and as the prompt. The grade also
// carries a quote and a line break in its optional entries, so these need escaping too.
TEST_P(EvalBodyText, SentAsTheCompactTextOfTheTree) {
    const auto& c = GetParam();
    FakeEvalServer server([](const auto&) { return Reply{400, R"({"error":"stop here"})"}; });
    Flow flow(server.base());
    EvalBridge::grade(flow.ctx, {textPart(c.text), {"image/png", std::nullopt, "iVBO", "w.png"}},
                      "text", "v\"1", "p\n", c.text, "k");
    EvalBridge::iterate(flow.ctx, "r", {textPart(c.text)}, "again " + c.text, "k");
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    // Both requests still arrive when the text is not valid UTF-8; what they lack is the body.
    if (!c.valid) {
        EXPECT_EQ(reqs[0].body, "");
        EXPECT_EQ(reqs[1].body, "");
        return;
    }
    const json grade = {
        {"submission", "async"},
        {"modality", "text"},
        {"user_prompt", c.text},
        {"vertical", "v\"1"},
        {"policy_id", "p\n"},
        {"artifact_parts",
         {EvalBridge::partJson(textPart(c.text)),
          {{"mime_type", "image/png"}, {"logical_name", "w.png"}, {"data_b64", "iVBO"}}}}};
    const json iterate = {{"decision", "re_prompt"},
                          {"user_prompt", "again " + c.text},
                          {"new_artifact_parts", {EvalBridge::partJson(textPart(c.text))}}};
    // dump() writes no spaces and, with the library's default object type, sorts the keys. The
    // bytes sent must therefore have sorted keys as well, whatever order the code adds them in.
    EXPECT_EQ(reqs[0].body, grade.dump());
    EXPECT_EQ(reqs[1].body, iterate.dump());
}
// "other_controls" gives its length, 5, because it holds a NUL at which a plain literal would end.
// The refused texts each break UTF-8 differently: C0 AF is an overlong "/", ED A0 80 encodes the
// surrogate U+D800, F4 90 80 80 would be U+110000, just past the last code point, and E2 82 lacks
// its third byte. "long_then_invalid" has 26 good bytes before the bad one, so a check of the
// start alone would not do.
INSTANTIATE_TEST_SUITE_P(
    Texts, EvalBodyText,
    ::testing::Values(
        BodyTextCase{"plain", "hello", true}, BodyTextCase{"empty", "", true},
        BodyTextCase{"quotes_backslashes", "a \"b\" \\c\\", true},
        BodyTextCase{"named_controls", "\b\f\n\r\t", true},
        BodyTextCase{"other_controls", std::string("\x01\x1f\x7f\0z", 5), true},
        BodyTextCase{"multibyte", "\u00e9 \u20ac \U0001F600 \uFFFD", true},
        BodyTextCase{"escape_at_end", "tail\n", true},
        BodyTextCase{"long_runs", "0123456789abcdef\"0123456789 caf\u00e9 and more text\x01", true},
        BodyTextCase{"long_then_invalid", "0123456789abcdef0123456789\xFF", false},
        BodyTextCase{"stray_continuation",
                     "a\x80"
                     "b",
                     false},
        BodyTextCase{"overlong", "\xC0\xAF", false},
        BodyTextCase{"surrogate", "\xED\xA0\x80", false},
        BodyTextCase{"above_max", "\xF4\x90\x80\x80", false},
        BodyTextCase{"cut_sequence", "ok\xE2\x82", false}),
    [](const auto& info) { return std::string(info.param.name); });

// The service: a submission answer, then status answers in turn (the last
// repeats), and a run detail.
struct Script {
    // The slash and the space in the id make the polls show whether it is encoded;
    // IdsArePercentEncodedAsOneSegment checks that.
    std::string submit = R"({"job_id":"job/1 a"})";
    int submitStatus = 200;
    // Needs at least one entry if a poll is to be answered. Cases that end at the submission give
    // a single default reply.
    std::vector<Reply> statuses;
    Reply run = {200, R"({"run":{"flaws":[{"severity":"low","criterion":"c","detail":"d"}]}})"};
};

struct ScriptedService {
    // Sorts requests by method and path: a POST is the submission, a path under runs is the run
    // detail, and what remains counts as a status poll.
    explicit ScriptedService(Script s)
        : script(std::move(s)), server([this](const FakeEvalServer::Request& r) {
              if (r.method == "POST") return Reply{script.submitStatus, script.submit};
              if (r.path.starts_with("/api/v1/eval/runs/")) return script.run;
              // The handler is called by the server, which may run on another thread, so the poll
              // counter is changed under a lock.
              std::lock_guard lock(mutex);
              // The index stops at the last entry: with two answers, polls 0, 1, 2 and 3 read
              // entries 0, 1, 1 and 1.
              Reply reply = script.statuses.at(std::min(polls, script.statuses.size() - 1));
              ++polls;
              return reply;
          }) {}
    Script script;
    std::mutex mutex;
    std::size_t polls = 0;
    // Declared last because its handler uses the members above. They exist before the first
    // request, and the server is gone before they are.
    FakeEvalServer server;
};

struct FlowCase {
    const char* name;
    Script script;
    double deadline;
    Verdict expected;
};

// Builds the expected verdict of a grade that gave none. The warming flag is separate from the
// text, as a grade can time out after the service said that it was warming up.
Verdict failure(std::string text, bool warming = false) {
    Verdict v = Verdict::failure(std::move(text));
    v.warming = warming;
    return v;
}

// Builds the expected verdict of a finished grade. Fields not named here keep their defaults, the
// error among them.
Verdict summary(Band band, std::optional<double> score, std::vector<Flaw> flaws,
                std::optional<std::string> runId) {
    Verdict v;
    v.band = band;
    v.score = score;
    v.flaws = std::move(flaws);
    v.runId = std::move(runId);
    return v;
}

class EvalGradeFlow : public ::testing::TestWithParam<FlowCase> {};

// Compares the whole verdict, so a stray flaw, run id or warming flag fails the case as a wrong
// band would.
TEST_P(EvalGradeFlow, EndsWithOneVerdict) {
    ScriptedService service(GetParam().script);
    Flow flow(service.server.base());
    EXPECT_EQ(flow.grade(GetParam().deadline), GetParam().expected);
}

// What the default run detail of Script turns into, with the severity "low" in capitals. A case
// that expects it shows that the flaws came from the run and not from the summary.
const Flaw kRunFlaw{"LOW", "c", "d"};

// Status words match in any case. Flaws in the summary are used as they are; if there are none or
// the list is empty, as with "r5", they are fetched when a run id is known. A flaw may use "name"
// for its criterion and "evidence" for its detail. Once a poll has reported warming, a later false
// does not clear it. The timeout text drops the fraction: 6.9 is shown as 6s. Failed and cancelled
// jobs end the polling, with a general text if the error is not a string. A job id must be a
// string, so 7 is refused.
INSTANTIATE_TEST_SUITE_P(
    Scripts, EvalGradeFlow,
    ::testing::Values(
        FlowCase{"completed_mixed_case_with_flaws",
                 {.statuses = {{200, R"({"status":"running"})"},
                               {200, R"({"status":"CompLeted","run_id":"r1","result_summary":
                                  {"band":"ship","score":0.9,"flaws":[{"severity":"high"}]}})"}}},
                 420,
                 summary(Band::ship, 0.9, {{"HIGH", "", ""}}, "r1")},
        FlowCase{"flaws_fetched_from_nested_run",
                 {.statuses = {{200, R"({"status":"completed","run_id":"r2",
                                  "result_summary":{"decision":"block"}})"}}},
                 420,
                 summary(Band::block, std::nullopt, {kRunFlaw}, "r2")},
        FlowCase{"flaws_fetched_from_top_level",
                 {.statuses = {{200, R"({"status":"completed","run_id":"r3",
                                  "result_summary":{"band":"ship"}})"}},
                  .run = {200, R"({"flaws":[{"name":"n","evidence":"e"}]})"}},
                 420,
                 summary(Band::ship, std::nullopt, {{"", "n", "e"}}, "r3")},
        FlowCase{
            "run_detail_error_gives_no_flaws",
            {.statuses = {{200, R"({"status":"completed","run_id":"r4","result_summary":{}})"}},
             .run = {500, R"({"flaws":[{"name":"n"}]})"}},
            420,
            summary(Band::unknown, std::nullopt, {}, "r4")},
        FlowCase{"completed_with_empty_summary_without_run",
                 {.statuses = {{200, R"({"status":"completed","result_summary":{}})"}}},
                 420,
                 summary(Band::unknown, std::nullopt, {}, std::nullopt)},
        // A summary that is missing or no object is an empty one; the run
        // still gives the flaws.
        FlowCase{"completed_with_text_summary",
                 {.statuses = {{200, R"({"status":"completed","result_summary":"x"})"}}},
                 420,
                 summary(Band::unknown, std::nullopt, {}, std::nullopt)},
        FlowCase{
            "completed_with_null_summary",
            {.statuses = {{200, R"({"status":"completed","run_id":"r","result_summary":null})"}}},
            420,
            summary(Band::unknown, std::nullopt, {kRunFlaw}, "r")},
        FlowCase{
            "completed_with_array_summary",
            {.statuses = {{200, R"({"status":"completed","result_summary":[{"band":"ship"}]})"}}},
            420,
            summary(Band::unknown, std::nullopt, {}, std::nullopt)},
        FlowCase{"completed_without_summary",
                 {.statuses = {{200, R"({"status":"completed","run_id":"r"})"}}},
                 420,
                 summary(Band::unknown, std::nullopt, {kRunFlaw}, "r")},
        FlowCase{"failed_with_object_error",
                 {.statuses = {{200, R"({"status":"Failed","error":{"why":"x"}})"}}},
                 420,
                 failure("grade failed")},
        FlowCase{"cancelled_with_text",
                 {.statuses = {{200, R"({"status":"cancelled","error":"user cancelled"})"}}},
                 420,
                 failure("user cancelled")},
        FlowCase{"warming_then_deadline",
                 {.statuses = {{200, R"({"status":"queued","progress":{"warming":true}})"},
                               {200, R"({"status":"queued","progress":{"warming":false}})"}}},
                 6.9,
                 failure("grade timed out after 6s", true)},
        FlowCase{"server_errors_until_deadline",
                 {.statuses = {{503, R"({"detail":"busy"})"}, {429, "{}"}}},
                 4,
                 failure("grade timed out after 4s")},
        // Every HTTP error of a status poll, and an "error" text beside a
        // status that is not terminal, leaves the job running.
        FlowCase{"not_found_until_deadline",
                 {.statuses = {{404, R"({"detail":"no such job"})"}}},
                 6,
                 failure("grade timed out after 6s")},
        FlowCase{"unauthorized_until_deadline",
                 {.statuses = {{401, "{}"}, {403, R"({"error":"key revoked"})"}}},
                 6,
                 failure("grade timed out after 6s")},
        FlowCase{"gone_then_verdict",
                 {.statuses = {{410, R"({"message":"job expired"})"},
                               {200, R"({"status":"completed","run_id":"r6",
                                  "result_summary":{"band":"block","flaws":[{"name":"n"}]}})"}}},
                 420,
                 summary(Band::block, std::nullopt, {{"", "n", ""}}, "r6")},
        FlowCase{
            "error_text_beside_running_then_verdict",
            {.statuses = {{200, R"({"status":"running","error":"job vanished"})"},
                          {200, R"({"error":"job vanished"})"},
                          {200, R"({"status":"completed","result_summary":{"band":"ship"}})"}}},
            420,
            summary(Band::ship, std::nullopt, {}, std::nullopt)},
        FlowCase{"warming_told_beside_an_error",
                 {.statuses = {{503, R"({"detail":"busy","progress":{"warming":true}})"},
                               {200, R"({"status":"queued"})"}}},
                 3,
                 failure("grade timed out after 3s", true)},
        FlowCase{"server_error_then_verdict",
                 {.statuses = {{502, "<html>"}, {200, R"({"status":"completed","run_id":"r5",
                                  "result_summary":{"band":"ship","flaws":[]}})"}}},
                 420,
                 summary(Band::ship, std::nullopt, {kRunFlaw}, "r5")},
        FlowCase{"submission_forbidden",
                 {.submit = R"({"detail":"bad key"})", .submitStatus = 403, .statuses = {{}}},
                 420,
                 failure("not authorized \u2014 check your Quorvel key (HTTP 403)")},
        FlowCase{"submission_without_job_id",
                 {.submit = R"({"job":"x"})", .statuses = {{}}},
                 420,
                 failure("no job_id in response")},
        FlowCase{"submission_numeric_job_id",
                 {.submit = R"({"job_id":7})", .statuses = {{}}},
                 420,
                 failure("no job_id in response")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EvalPoll, DeadlineTestedBeforeEveryRequest) {
    ScriptedService service({.statuses = {{200, R"({"status":"running"})"}}});
    Flow flow(service.server.base());
    // With a deadline of 0 the time is up before the first poll, so the service is not contacted.
    EXPECT_EQ(EvalBridge::poll(flow.ctx, "j", "k", 0), failure("grade timed out after 0s"));
    EXPECT_TRUE(service.server.requests().empty());

    // Polls go out at 0, 1.5 and 3 seconds. The third sleep brings the clock to 4.5, which equals
    // the deadline and already ends the loop, hence three requests and three sleeps.
    auto v = EvalBridge::poll(flow.ctx, "j", "k", 4.5);
    EXPECT_EQ(v.error, "grade timed out after 4s");
    EXPECT_EQ(service.server.requests().size(), 3u); // at 0, 1.5 and 3 seconds
    EXPECT_EQ(flow.clock.sleeps, 3);
}

// A status poll answered with 404 does not end the grade. 420 seconds at 1.5 seconds a step are
// 280 polls, which the manual clock gets through without waiting.
TEST(EvalPoll, NotFoundIsPolledUntilTheDefaultDeadline) {
    ScriptedService service({.statuses = {{404, R"({"detail":"no such job"})"}}});
    Flow flow(service.server.base());
    EXPECT_EQ(flow.grade(), failure("grade timed out after 420s"));
    EXPECT_EQ(service.polls, 280u); // every 1.5 s from 0 to 418.5 s
}

// Both ids contain slashes. Encoded as %2F they stay inside one path segment, so the dots in
// "r/../x" cannot lead to another path. The space becomes %20.
TEST(EvalPoll, IdsArePercentEncodedAsOneSegment) {
    ScriptedService service({.statuses = {{200, R"({"status":"completed","run_id":"r/../x",
                                              "result_summary":{}})"}}});
    Flow flow(service.server.base());
    flow.grade();
    auto reqs = service.server.requests();
    // One submission, one status poll and one run detail, in that order.
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[1].target, "/api/v1/eval/jobs/job%2F1%20a");
    EXPECT_EQ(reqs[2].target, "/api/v1/eval/runs/r%2F..%2Fx");
}

TEST(EvalPoll, StopEndsTheLoop) {
    ScriptedService service({.statuses = {{200, R"({"status":"running"})"}}});
    Flow flow(service.server.base());
    platform::StopSignal stop;
    flow.ctx.stop = &stop;
    // The stop is requested from inside the first sleep, after the first status answer. The loop
    // must notice it before it polls again, which leaves the submission and a single poll.
    flow.clock.onSleep = [&] { stop.requestStop(); };
    EXPECT_EQ(flow.grade().error, "grading stopped");
    EXPECT_EQ(service.server.requests().size(), 2u);
}

struct BadKeyCase {
    const char* name;
    std::string key;
    std::string error;
};

class EvalBadKey : public ::testing::TestWithParam<BadKeyCase> {};

// Tries the key with both calls, a grade and an iteration, as each sends it in a header. The
// server is there to show that no request arrives.
TEST_P(EvalBadKey, IsRefusedBeforeAnythingIsSent) {
    FakeEvalServer server([](const auto&) { return Reply{}; });
    Flow local(server.base());
    EXPECT_EQ(local.grade(420, std::nullopt, std::nullopt, GetParam().key),
              failure(GetParam().error));
    EXPECT_EQ(EvalBridge::iterate(local.ctx, "r", {}, "i", GetParam().key),
              failure(GetParam().error));
    EXPECT_TRUE(server.requests().empty());
}

const std::string kControl = "the eval API key is invalid: it contains a control character";
const std::string kNotAscii =
    "the eval API key is invalid: it contains a character that is not ASCII";

// Control characters include DEL (0x7F) as well as the codes below the space. The NUL case states
// its length, 3, or the string would end after "a". A byte order mark at the front is refused here
// although apiKey removes it from a key file: a key handed in directly is not altered, just
// checked.
INSTANTIATE_TEST_SUITE_P(
    Keys, EvalBadKey,
    ::testing::Values(BadKeyCase{"header_injection", "abc\r\nX-Injected: 1", kControl},
                      BadKeyCase{"nul", std::string("a\0b", 3), kControl},
                      BadKeyCase{"tab", "tab\there", kControl},
                      BadKeyCase{"delete", "bk\x7f", kControl},
                      BadKeyCase{"byte_order_mark",
                                 "\xEF\xBB\xBF"
                                 "bk_live_1",
                                 kNotAscii},
                      BadKeyCase{"accented", "bk_l\xC3\xAFve", kNotAscii},
                      BadKeyCase{"zero_width_space", "bk\xE2\x80\x8Blive", kNotAscii}),
    [](const auto& info) { return std::string(info.param.name); });

// No request leaves for the plain http address, so the test needs no server. Grading and iterating
// must give the same text.
TEST(EvalKeySafety, KeysGoInTheClearOnlyToLoopback) {

    Flow plain("http://eval.example.com");
    auto v = plain.grade();
    EXPECT_EQ(v.error, "refusing to send the eval API key unencrypted to eval.example.com \u2014 "
                       "use an https address for BRINDO_API_BASE");
    EXPECT_EQ(EvalBridge::iterate(plain.ctx, "r", {}, "i", "k").error, v.error);
    // keyProblem returns nothing when the key may be sent: over plain http to this machine, by
    // name or by IPv6 address, and over https to another host.
    EXPECT_FALSE(EvalBridge::keyProblem(Flow("http://localhost:1").ctx, "k"));
    EXPECT_FALSE(EvalBridge::keyProblem(Flow("http://[::1]:1").ctx, "k"));
    EXPECT_FALSE(EvalBridge::keyProblem(Flow("https://eval.example.com").ctx, "k"));
}

// The run id is encoded in the path, "run 1" becoming run%201, while the verdict carries it as it
// was passed in. The whole number 1 in the answer is read as the score 1.0.
TEST(EvalIterate, BodyAndPath) {
    FakeEvalServer server([](const auto&) {
        return Reply{200,
                     R"({"iteration":{"critic_verdict":{"band":"ship","score":1,"flaws":[]}}})"};
    });
    Flow flow(server.base());
    EXPECT_EQ(EvalBridge::iterate(flow.ctx, "run 1", {textPart("fixed")}, "Re-grade.", "k"),
              summary(Band::ship, 1.0, {}, "run 1"));
    auto req = server.requests().at(0);
    EXPECT_EQ(req.target, "/api/v1/eval/runs/run%201/iterate");
    EXPECT_EQ(json::parse(req.body),
              (json{{"decision", "re_prompt"},
                    {"user_prompt", "Re-grade."},
                    {"new_artifact_parts", {EvalBridge::partJson(textPart("fixed"))}}}));
}

struct IterateCase {
    const char* name;
    Reply answer;
    Verdict expected;
};

class EvalIterateAnswer : public ::testing::TestWithParam<IterateCase> {};

// The parts may be empty here, since just the handling of the answer is under test.
TEST_P(EvalIterateAnswer, GivesOneVerdict) {
    FakeEvalServer server([](const auto&) { return GetParam().answer; });
    Flow flow(server.base());
    EXPECT_EQ(EvalBridge::iterate(flow.ctx, "r", {}, "i", "k"), GetParam().expected);
    EXPECT_EQ(server.requests().size(), 1u); // no polling, no flaw fetch
}

// A verdict with no error and an unknown band that keeps the run id it was called with.
const Verdict kEmptyIteration = summary(Band::unknown, std::nullopt, {}, "r");

// A success that is a JSON object but lacks the critic's verdict gives the empty verdict, even
// with an "error" text beside it. A success that is no object is treated like a service that could
// not be reached. The band may come from "decision" in any case, and "description" serves as a
// flaw's detail.
INSTANTIATE_TEST_SUITE_P(
    Answers, EvalIterateAnswer,
    ::testing::Values(
        // Without the verdict's level the run stays, so the user can go on.
        IterateCase{"no_iteration", {200, R"({"status":"ok"})"}, kEmptyIteration},
        IterateCase{"iteration_not_an_object", {200, R"({"iteration":[1]})"}, kEmptyIteration},
        IterateCase{"no_critic_verdict", {200, R"({"iteration":{"note":"x"}})"}, kEmptyIteration},
        IterateCase{"error_text_in_a_success", {200, R"({"error":"later"})"}, kEmptyIteration},
        IterateCase{"empty_critic_verdict",
                    {200, R"({"iteration":{"critic_verdict":{}}})"},
                    kEmptyIteration},
        IterateCase{"critic_verdict",
                    {200, R"({"iteration":{"critic_verdict":{"decision":"Block","score":2,
                              "flaws":[{"severity":"low","description":"d"}]}}})"},
                    summary(Band::block, 2.0, {{"LOW", "", "d"}}, "r")},
        IterateCase{"no_json_object", {200, "[]"}, failure("could not reach the eval API")},
        // An HTTP error is shown as the submission shows it.
        IterateCase{"not_found", {404, R"({"detail":"no such run"})"}, failure("no such run")}),
    [](const auto& info) { return std::string(info.param.name); });

// Whatever the service echoes back, the key never reaches the user.
struct EchoCase {
    const char* name;
    Script script;
};

class EvalKeyEcho : public ::testing::TestWithParam<EchoCase> {};

TEST_P(EvalKeyEcho, IsMasked) {
    ScriptedService service(GetParam().script);
    Flow flow(service.server.base());
    const std::string key = "sk-live-9f8e7d6c5b";
    Verdict v = flow.grade(420, std::nullopt, std::nullopt, key);
    ASSERT_TRUE(v.error);
    // Looks for the end of the key and not the whole of it, so a mask that covered just the
    // beginning would fail.
    EXPECT_EQ(v.error->find("9f8e7d6c5b"), std::string::npos) << *v.error;
    // The mask itself has to be there: a text dropped altogether would hide the key too, but would
    // tell the user nothing.
    EXPECT_NE(v.error->find("\u2022\u2022\u2022\u2022"), std::string::npos) << *v.error;
    for (const auto& f : v.flaws)
        EXPECT_EQ(f.detail.find(key), std::string::npos);
}

// The key is sought both alone and after "Bearer", and in the submission's answer as well as in a
// job's failure. "other_bearer_token" does not contain the user's key: what follows "Bearer" is
// masked in any case. The last script uses the delimiter j because its text contains a parenthesis
// followed by a quote, which would end a plain raw string.
INSTANTIATE_TEST_SUITE_P(
    Echoes, EvalKeyEcho,
    ::testing::Values(
        EchoCase{"submission_error",
                 {.submit = R"({"error":"key sk-live-9f8e7d6c5b is not valid"})",
                  .submitStatus = 400,
                  .statuses = {{}}}},
        EchoCase{"submission_detail_with_bearer",
                 {.submit = R"({"detail":"bad header Authorization: Bearer sk-live-9f8e7d6c5b"})",
                  .submitStatus = 422,
                  .statuses = {{}}}},
        EchoCase{"other_bearer_token",
                 {.submit = R"({"error":"proxy saw Bearer abc.def.ghi"})",
                  .submitStatus = 400,
                  .statuses = {{}}}},
        EchoCase{"failed_job", {.statuses = {{200, R"({"status":"failed",
                                  "error":"quota of sk-live-9f8e7d6c5b exhausted"})"}}}},
        EchoCase{"failed_job_in_parentheses", {.statuses = {{200, R"j({"status":"failed",
                                  "error":"no answer for (Bearer sk-live-9f8e7d6c5b)"})j"}}}}),
    [](const auto& info) { return std::string(info.param.name); });

struct MaskCase {
    const char* name;
    std::string text;
    std::string shown;
};

class EvalMasked : public ::testing::TestWithParam<MaskCase> {};

TEST_P(EvalMasked, KeepsTheTextAroundTheSecret) {
    EXPECT_EQ(EvalBridge::masked(GetParam().text, "sk-1234567"), GetParam().shown);
}

// Four bullets whatever the length of the secret, so the mask does not give that length away.
const std::string kMask = "\u2022\u2022\u2022\u2022";

// Punctuation around a token stays: the comma, closing brackets, the quote with its semicolon and
// the full stop that ends a sentence. Inside a token dots, hyphens and "==" belong to the secret,
// so "abc.def." loses "abc.def" and keeps the last dot. A token with unusual characters,
// "a:b/c%d!", is masked to its end.
INSTANTIATE_TEST_SUITE_P(
    Texts, EvalMasked,
    ::testing::Values(
        MaskCase{"two_tokens", "got Bearer abc123, expected Bearer sk-1234567",
                 "got Bearer " + kMask + ", expected Bearer " + kMask},
        MaskCase{"in_parentheses", "header (Bearer sk-1234567) refused",
                 "header (Bearer " + kMask + ") refused"},
        MaskCase{"other_token_in_brackets", "[Bearer abc.def-ghi]", "[Bearer " + kMask + "]"},
        MaskCase{"quoted", "'Bearer abc==';", "'Bearer " + kMask + "';"},
        MaskCase{"end_of_sentence", "We saw Bearer abc.def.", "We saw Bearer " + kMask + "."},
        MaskCase{"odd_token_whole", "Bearer a:b/c%d!", "Bearer " + kMask},
        MaskCase{"bare_key", "key (sk-1234567) unknown", "key (" + kMask + ") unknown"},
        MaskCase{"no_secret", "no key here", "no key here"}),
    [](const auto& info) { return std::string(info.param.name); });

// Masking the key "k" wherever it occurs would cut into ordinary words and leave "key revoked"
// without both its k's. Flow uses this key by default, so the error texts expected elsewhere rely
// on the exception.
TEST(EvalMasked, AVeryShortKeyMasksNoWords) {
    EXPECT_EQ(EvalBridge::masked("key revoked", "k"), "key revoked");
}

// A run id is put into a report address and printed: one that carries a
// secret is no run id, so nothing is fetched or iterated with it.
struct RunIdCase {
    const char* name;
    std::string runId;
};

class EvalSecretRunId : public ::testing::TestWithParam<RunIdCase> {};

TEST_P(EvalSecretRunId, IsDropped) {
    const std::string key = "sk-live-9f8e7d6c5b";
    // The summary brings no flaws, so with a usable run id the client would now fetch the run.
    // That no such request is seen is therefore due to the id being dropped.
    json status = {{"status", "completed"},
                   {"run_id", GetParam().runId},
                   {"result_summary", {{"band", "ship"}}}};
    ScriptedService service({.statuses = {{200, status.dump()}}});
    Flow flow(service.server.base());
    // The band survives: a dropped id costs the link to the run and its flaws, not the verdict.
    EXPECT_EQ(flow.grade(420, std::nullopt, std::nullopt, key),
              summary(Band::ship, std::nullopt, {}, std::nullopt));
    for (const auto& r : service.server.requests())
        EXPECT_FALSE(r.path.starts_with("/api/v1/eval/runs/")) << r.target;

    FakeEvalServer iterating([](const auto&) {
        return Reply{200, R"({"iteration":{"critic_verdict":{"band":"ship"}}})"};
    });
    Flow again(iterating.base());
    // An iteration takes its run id from the caller and not from the answer, and here too it must
    // not come back in the verdict.
    EXPECT_EQ(EvalBridge::iterate(again.ctx, GetParam().runId, {}, "i", key).runId, std::nullopt);
}

// The key counts wherever it stands in the id. "Bearer abcdef" holds a different token, but is
// recognised by its form.
INSTANTIATE_TEST_SUITE_P(Ids, EvalSecretRunId,
                         ::testing::Values(RunIdCase{"the_key", "sk-live-9f8e7d6c5b"},
                                           RunIdCase{"key_inside", "run-sk-live-9f8e7d6c5b-1"},
                                           RunIdCase{"a_bearer_token", "Bearer abcdef"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The service sends 5,242,880 letters, once as the error of a failed job and once as the detail of
// a refused submission. Both ways to the user have to shorten the text.
TEST(EvalShownText, AHugeServerTextIsCut) {
    const std::string huge(5u << 20, 'e');
    ScriptedService service(
        {.statuses = {{200, R"({"status":"failed","error":")" + huge + "\"}"}, {}}});
    Flow flow(service.server.base());
    Verdict v = flow.grade();
    ASSERT_TRUE(v.error);
    EXPECT_EQ(*v.error, std::string(EvalBridge::kShownErrorLimit, 'e') + "\u2026");

    FakeEvalServer submit([&](const auto&) { return Reply{400, R"({"detail":")" + huge + "\"}"}; });
    Flow direct(submit.base());
    // size() counts bytes, and the ellipsis U+2026 takes three of them in UTF-8.
    EXPECT_EQ(direct.grade().error->size(), EvalBridge::kShownErrorLimit + 3);
}

TEST(EvalProxy, LoopbackIsNeverReachedThroughAProxy) {
    vt::RawServer proxy(""); // a proxy that swallows what it gets
    FakeEvalServer server([](const auto& r) {
        // The text "reached" can come only from this server, so finding it in the verdict shows
        // that the request arrived directly.
        return r.method == "POST" ? Reply{400, R"({"error":"reached"})"} : Reply{};
    });
    // These variables hold for the whole process. The exemptions in no_proxy are removed as well,
    // since one for loopback would let the test pass for the wrong reason.
    for (const char* var : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
        ::setenv(var, proxy.base().c_str(), 1);
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");
    Flow flow(server.base());
    // If the request did go to the proxy, the grade would fail after 3 seconds instead of the
    // usual timeout.
    flow.ctx.timeout = std::chrono::milliseconds(3000);
    Verdict v = flow.grade(420, std::nullopt, std::nullopt, "sk-secret-proxy-test");
    // Unset before the checks, so that later tests do not inherit the proxy, whatever the checks
    // find.
    for (const char* var : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
        ::unsetenv(var);
    EXPECT_EQ(v.error, "reached");
    EXPECT_EQ(proxy.received(), "");
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST(EvalProgress, ToldElapsedTimeAndWarming) {
    ScriptedService service(
        {.statuses = {{200, R"({"status":"queued","progress":{"warming":true}})"},
                      {200, R"({"status":"running"})"},
                      {200, R"({"status":"completed","result_summary":
                                                    {"band":"ship","flaws":[]}})"}}});
    Flow flow(service.server.base());
    std::vector<EvalBridge::Progress> told;
    flow.ctx.progress = [&](const EvalBridge::Progress& p) { told.push_back(p); };
    flow.grade(60);
    ASSERT_EQ(told.size(), 4u);
    EXPECT_EQ(told[0].stage, EvalBridge::Progress::Stage::submitted);
    EXPECT_EQ(told[3].stage, EvalBridge::Progress::Stage::polling);
    EXPECT_DOUBLE_EQ(told[2].elapsedSec, 1.5);
    EXPECT_DOUBLE_EQ(told[3].elapsedSec, 3.0);
    EXPECT_DOUBLE_EQ(told[3].deadlineSec, 60);
    // This call comes before the first status answer, so warming is not known yet. The next one
    // follows the answer that reported it.
    EXPECT_FALSE(told[1].warming);
    EXPECT_TRUE(told[2].warming);
}

} // namespace
