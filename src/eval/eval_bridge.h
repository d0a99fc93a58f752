#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "capture/artifact_part.h"
#include "eval/verdict.h"
#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/http_client.h"
#include "util/translate.h"

// The eval API client. Every call reports its outcome as a value: a request
// result that may be absent, or a Verdict that carries an error text.
namespace varnhold::eval::EvalBridge {

using nlohmann::json;

inline constexpr double kDefaultDeadlineSec = 420;
inline constexpr std::chrono::nanoseconds kPollInterval{1'500'000'000};
inline constexpr std::size_t kIntentLimit = 4000;
// Texts from the service are cut to this many characters before anyone sees them.
inline constexpr std::size_t kShownErrorLimit = 400;
inline constexpr std::size_t kShownFlawLimit = 2000;

// BRINDO_API_BASE (even when empty) or the built-in default, trimmed of
// spaces and tabs, without trailing slashes.
std::string base(const platform::EnvLookup& env);

// BRINDO_API_KEY when set and not empty, as it stands; else ~/.brindo/key
// without a leading byte order mark, trimmed. keyProblem says whether it may
// be sent.
std::optional<std::string> apiKey(const platform::EnvLookup& env,
                                  const std::filesystem::path& home);

struct Progress {
    enum class Stage { submitted, polling };
    Stage stage;
    double elapsedSec;  // since polling began
    double deadlineSec; // the time allowed for polling
    bool warming;       // the service said its critic is warming up
};

// What a flow needs to reach the service.
struct Context {
    platform::HttpClient& http;
    platform::Clock& clock;
    std::string base;
    std::chrono::milliseconds timeout{30000};
    const platform::StopSignal* stop = nullptr; // ends polling and requests early
    // Told how a grade goes on: once after the submission, then before every
    // poll; may be empty.
    std::function<void(const Progress&)> progress{};
};

// Why `key` must not be sent to this service, or nullopt when it may: a key
// with control or non-ASCII characters cannot be a header value, and a key is
// sent in the clear only to a loopback host.
std::optional<std::string> keyProblem(const Context& ctx, const std::string& key);

// One exchange. Absent when nothing usable came back; an HTTP error status
// always gives an object with an "error" entry.
std::optional<json> request(const Context& ctx, const std::string& method, const std::string& url,
                            const std::string& key, const json* body = nullptr);

// `text` with the key and any "Bearer <token>" masked, for a text that a
// server may have echoed them into.
std::string masked(std::string text, const std::string& key);

// Takes the part by value so that large image data moves instead of copying.
json partJson(capture::ArtifactPart part);

Verdict grade(const Context& ctx, std::vector<capture::ArtifactPart> parts,
              const std::string& modality, const std::optional<std::string>& vertical,
              const std::optional<std::string>& policyId, const std::string& intent,
              const std::string& key, double deadlineSec = kDefaultDeadlineSec);

Verdict iterate(const Context& ctx, const std::string& runId,
                std::vector<capture::ArtifactPart> parts, const std::string& intent,
                const std::string& key);

Verdict poll(const Context& ctx, const std::string& jobId, const std::string& key,
             double deadlineSec);

Verdict verdictFrom(const json& summary, std::optional<std::string> runId);

// No flaws unless `value` is an array of objects only.
std::vector<Flaw> parseFlaws(const json* value);

std::vector<Flaw> fetchFlaws(const Context& ctx, const std::string& runId, const std::string& key);

} // namespace varnhold::eval::EvalBridge
