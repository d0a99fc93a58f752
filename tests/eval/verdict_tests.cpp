/*
 * Pins how evaluation results in JSON become typed values and how a captured part becomes JSON.
 * Bands are parsed and ranked from plain strings, a table of run summaries is read into verdicts,
 * and flaw lists and artifact parts are checked on their own. The inputs are literals, so the
 * tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "eval/eval_bridge.h"

namespace {
using namespace varnhold::eval;
using nlohmann::json;

TEST(Band, ParseClearsRank) {
    EXPECT_EQ(BandOps::parse("SHIP"), Band::ship);
    EXPECT_EQ(BandOps::parse("Route_To_Fix"), Band::route_to_fix);
    // Matching ignores case but does not trim, so one leading space already gives unknown, the
    // same result as an absent value.
    EXPECT_EQ(BandOps::parse(" ship"), Band::unknown);
    EXPECT_EQ(BandOps::parse(std::nullopt), Band::unknown);
    EXPECT_EQ(BandOps::parse("unknown"), Band::unknown);
    EXPECT_TRUE(BandOps::clears(Band::ship));
    EXPECT_FALSE(BandOps::clears(Band::route_to_fix));
    EXPECT_EQ(BandOps::rank(Band::block), 0);
    EXPECT_EQ(BandOps::rank(Band::quarantine), 1);
    EXPECT_EQ(BandOps::rank(Band::route_to_fix), 2);
    EXPECT_EQ(BandOps::rank(Band::ship), 3);
    // Ranking unknown at -1 keeps it below block at 0, so comparing ranks cannot place an
    // unreadable band above a real one.
    EXPECT_EQ(BandOps::rank(Band::unknown), -1);
}

struct SummaryCase {
    const char* name;
    const char* summary;
    Band band;
    std::optional<double> score;
};

class VerdictFromSummary : public ::testing::TestWithParam<SummaryCase> {};

TEST_P(VerdictFromSummary, ReadsBandAndScore) {
    auto v = EvalBridge::verdictFrom(json::parse(GetParam().summary), "run-1");
    EXPECT_EQ(v.band, GetParam().band);
    EXPECT_EQ(v.score, GetParam().score);
    EXPECT_EQ(v.runId, "run-1");
    EXPECT_FALSE(v.error);
    EXPECT_FALSE(v.warming);
}

// A string band is final even when it names nothing: "great" gives unknown although the decision
// says ship. A band of another type, such as 3, counts as absent and lets the decision speak. A
// quoted score is dropped, not converted.
INSTANTIATE_TEST_SUITE_P(
    Summaries, VerdictFromSummary,
    ::testing::Values(
        SummaryCase{"decision_fallback", R"({"decision":"SHIP","score":87})", Band::ship, 87.0},
        SummaryCase{"invalid_band_ignores_decision", R"({"band":"great","decision":"ship"})",
                    Band::unknown, std::nullopt},
        SummaryCase{"numeric_band_uses_decision", R"({"band":3,"decision":"block"})", Band::block,
                    std::nullopt},
        SummaryCase{"score_as_string", R"({"band":"ship","score":"0.9"})", Band::ship,
                    std::nullopt},
        SummaryCase{"fractional_score", R"({"band":"quarantine","score":0.875})", Band::quarantine,
                    0.875},
        SummaryCase{"empty", R"({})", Band::unknown, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ParseFlaws, AlternativesAndAllOrNothing) {
    auto value = json::parse(R"([{"severity":"high","name":"contrast","evidence":"3.1:1"},
                                 {},
                                 {"criterion":"c","detail":"d","description":"ignored","severity":7}])");
    // In the third entry detail wins over description, and the numeric severity becomes an empty
    // string without costing the entry its other fields.
    EXPECT_EQ(EvalBridge::parseFlaws(&value),
              (std::vector<Flaw>{{"HIGH", "contrast", "3.1:1"}, {"", "", ""}, {"", "c", "d"}}));
    auto description = json::parse(R"([{"description":"only"}])");
    EXPECT_EQ(EvalBridge::parseFlaws(&description).at(0).detail, "only");
    // One element that is not an object discards the whole list, including the valid flaw before
    // it.
    auto mixed = json::parse(R"([{"severity":"low"}, "not an object"])");
    EXPECT_TRUE(EvalBridge::parseFlaws(&mixed).empty());
    auto object = json::parse(R"({"severity":"low"})");
    EXPECT_TRUE(EvalBridge::parseFlaws(&object).empty());
    EXPECT_TRUE(EvalBridge::parseFlaws(nullptr).empty());
}

TEST(PartJson, LeavesOutAbsentFields) {
    varnhold::capture::ArtifactPart empty{"text/plain", std::nullopt, std::nullopt, "work.txt"};
    EXPECT_EQ(EvalBridge::partJson(empty),
              json::parse(R"({"mime_type":"text/plain","logical_name":"work.txt"})"));
    varnhold::capture::ArtifactPart image{"image/png", std::nullopt, "AAAA", "window.png"};
    EXPECT_EQ(EvalBridge::partJson(image)["data_b64"], "AAAA");
    EXPECT_FALSE(EvalBridge::partJson(image).contains("text"));
}

} // namespace
