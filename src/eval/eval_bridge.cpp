#include "eval/eval_bridge.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "build_config.h"
#include "util/files.h"
#include "util/unicode.h"
#include "util/url_text.h"

namespace varnhold::eval::EvalBridge {
namespace {

// A value counts as text only when it is a JSON string.
std::optional<std::string> textAt(const json& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

const json* objectAt(const json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it != object.end() && it->is_object() ? &*it : nullptr;
}

const json* valueAt(const json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::size_t payloadSize(const json& value) {
    if (value.is_string()) return value.get_ref<const std::string&>().size();
    std::size_t n = 16;
    if (value.is_structured())
        for (const auto& [k, v] : value.items())
            n += k.size() + payloadSize(v) + 8;
    return n;
}

// Compact JSON text, reserved up front so that a multi-megabyte image is not
// copied again while the string grows; nullopt when the value cannot be
// serialised (invalid UTF-8).
std::optional<std::string> serialize(const json& value) {
    std::string out;
    const std::size_t payload = payloadSize(value);
    out.reserve(payload + payload / 16);
    try {
        nlohmann::detail::serializer<json> writer(
            nlohmann::detail::output_adapter<char, std::string>(out), ' ');
        writer.dump(value, false, false, 0);
    } catch (const json::exception&) {
        return std::nullopt;
    }
    return out;
}

// A request body written straight into one string: the texts and images of
// a grade go in once, escaped as nlohmann's compact dump escapes them (keys in
// its sorted order), without a JSON tree or a serialiser between.
class BodyWriter {
  public:
    explicit BodyWriter(std::size_t payload) { m_out.reserve(payload + payload / 16 + 256); }

    void raw(std::string_view s) { m_out.append(s); }
    // `name` is one of ours: plain ASCII, nothing to escape.
    void key(std::string_view name) {
        if (m_needComma) m_out.push_back(',');
        m_out.push_back('"');
        m_out.append(name);
        m_out.append("\":");
        m_needComma = false;
    }
    void open(char c) {
        m_out.push_back(c);
        m_needComma = false;
    }
    void close(char c) {
        m_out.push_back(c);
        m_needComma = true;
    }
    void element() {
        if (m_needComma) m_out.push_back(',');
        m_needComma = false;
    }
    void string(std::string_view s) {
        m_ok = appendString(s) && m_ok;
        m_needComma = true;
    }
    void field(std::string_view name, std::string_view value) {
        key(name);
        string(value);
    }
    void part(const capture::ArtifactPart& p) {
        element();
        open('{');
        if (p.dataB64) field("data_b64", *p.dataB64);
        field("logical_name", p.logicalName);
        field("mime_type", p.mimeType);
        if (p.text) field("text", *p.text);
        close('}');
    }
    void parts(std::string_view name, const std::vector<capture::ArtifactPart>& ps) {
        key(name);
        open('[');
        for (const auto& p : ps)
            part(p);
        close(']');
    }
    // nullopt when a text was not UTF-8, as the serialiser refuses it.
    std::optional<std::string> take() && {
        if (!m_ok) return std::nullopt;
        return std::move(m_out);
    }

  private:
    // The length of the well-formed UTF-8 sequence at `s[i]` (a lead byte of
    // 0x80 or more), or 0.
    static std::size_t sequenceLength(std::string_view s, std::size_t i) {
        const auto at = [&](std::size_t k) {
            return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u;
        };
        const unsigned c = at(0);
        const auto cont = [](unsigned b) { return b >= 0x80 && b <= 0xBF; };
        if (c >= 0xC2 && c <= 0xDF) return cont(at(1)) ? 2 : 0;
        if (c >= 0xE0 && c <= 0xEF) {
            const unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
            return at(1) >= lo && at(1) <= hi && cont(at(2)) ? 3 : 0;
        }
        if (c >= 0xF0 && c <= 0xF4) {
            const unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
            return at(1) >= lo && at(1) <= hi && cont(at(2)) && cont(at(3)) ? 4 : 0;
        }
        return 0;
    }

    static bool needsLook(std::uint64_t w) {
        constexpr std::uint64_t ones = 0x0101010101010101, highs = 0x8080808080808080;
        const auto hasZero = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
        return ((w & highs) | ((w - 0x20 * ones) & ~w & highs) | hasZero(w ^ ('"' * ones)) |
                hasZero(w ^ ('\\' * ones))) != 0;
    }

    bool appendString(std::string_view s) {
        static constexpr char kHex[] = "0123456789abcdef";
        m_out.push_back('"');
        std::size_t run = 0; // start of the bytes not yet copied
        for (std::size_t i = 0; i < s.size();) {
            // Eight bytes at a time while none needs a look: no control
            // character, quote, backslash or byte of a multi-byte sequence.
            while (i + 8 <= s.size()) {
                std::uint64_t w;
                std::memcpy(&w, s.data() + i, 8);
                if (needsLook(w)) break;
                i += 8;
            }
            if (i >= s.size()) break;
            const auto c = static_cast<unsigned char>(s[i]);
            if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
                ++i;
                continue;
            }
            if (c >= 0x80) {
                const std::size_t n = sequenceLength(s, i);
                if (n == 0) return false;
                i += n;
                continue;
            }
            m_out.append(s.data() + run, i - run);
            switch (c) {
            case '"':
                m_out.append("\\\"");
                break;
            case '\\':
                m_out.append("\\\\");
                break;
            case '\b':
                m_out.append("\\b");
                break;
            case '\f':
                m_out.append("\\f");
                break;
            case '\n':
                m_out.append("\\n");
                break;
            case '\r':
                m_out.append("\\r");
                break;
            case '\t':
                m_out.append("\\t");
                break;
            default: {
                const char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
                m_out.append(esc, sizeof esc);
            }
            }
            run = ++i;
        }
        m_out.append(s.data() + run, s.size() - run);
        m_out.push_back('"');
        return true;
    }

    std::string m_out;
    bool m_needComma = false;
    bool m_ok = true;
};

std::size_t partsSize(const std::vector<capture::ArtifactPart>& parts) {
    std::size_t n = 0;
    for (const auto& p : parts)
        n += p.mimeType.size() + p.logicalName.size() + (p.text ? p.text->size() : 0) +
             (p.dataB64 ? p.dataB64->size() : 0) + 64;
    return n;
}

bool stopped(const Context& ctx) {
    return ctx.stop && ctx.stop->stopRequested();
}

constexpr const char* kUnreachable = QT_TRANSLATE_NOOP("Eval", "could not reach the eval API");
constexpr const char* kStopped = QT_TRANSLATE_NOOP("Eval", "grading stopped");

// `text` is one of ours, marked for translation where it is defined.
Verdict failure(const char* text) {
    return Verdict::failure(i18n::translate("Eval", text));
}
constexpr std::size_t kKeyFileLimit = 64u << 10;

} // namespace

std::string base(const platform::EnvLookup& env) {
    std::string value = env("BRINDO_API_BASE").value_or(config::kDefaultApiBase);
    const auto first = value.find_first_not_of(" \t");
    if (first == std::string::npos) return "";
    value = value.substr(first, value.find_last_not_of(" \t") - first + 1);
    while (!value.empty() && value.back() == '/')
        value.pop_back();
    return value;
}

std::optional<std::string> apiKey(const platform::EnvLookup& env,
                                  const std::filesystem::path& home) {
    if (auto v = env("BRINDO_API_KEY"); v && !v->empty()) return v;
    auto file = files::readFile(home / ".brindo" / "key", kKeyFileLimit);
    if (!file || !text::isValidUtf8(*file)) return std::nullopt;
    // Editors on other systems start a UTF-8 file with a byte order mark; it
    // is no part of the key.
    std::string_view content(*file);
    if (content.starts_with("\xEF\xBB\xBF")) content.remove_prefix(3);
    std::string trimmed(text::trim(content));
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

std::optional<std::string> keyProblem(const Context& ctx, const std::string& key) {
    for (unsigned char c : key) {
        if (c < 0x20 || c == 0x7F)
            return i18n::translate("Eval",
                                   "the eval API key is invalid: it contains a control character");
        // Keys are plain ASCII; anything else would go out as raw header bytes.
        if (c >= 0x80)
            return i18n::translate(
                "Eval", "the eval API key is invalid: it contains a character that is not ASCII");
    }
    if (auto url = ctx.http.parseUrl(ctx.base); url && url->scheme != "https") {
        if (!(url->scheme == "http" && text::isLoopbackHost(url->host)))
            return i18n::fill(
                i18n::translate("Eval",
                                "refusing to send the eval API key unencrypted to %1 \u2014 use an "
                                "https address for BRINDO_API_BASE"),
                {url->host});
    }
    return std::nullopt;
}

namespace {

struct Answer {
    json object;
    bool httpError;
};

// `body` is the serialised JSON, or nullopt for none; `hasBody` sets the
// content type even when serialisation failed.
std::optional<Answer> exchange(const Context& ctx, const std::string& method,
                               const std::string& url, const std::string& key, bool hasBody,
                               std::optional<std::string> body) {
    if (!ctx.http.parseUrl(url)) return std::nullopt;
    // Flows check the key first and say why; this keeps a bad key off the wire.
    if (keyProblem(ctx, key)) return std::nullopt;

    platform::HttpRequest req;
    req.method = method;
    req.url = url;
    req.timeout = ctx.timeout;
    req.stop = ctx.stop;
    req.headers = {{"Authorization", "Bearer " + key},
                   {"Accept", "application/json"},
                   {"User-Agent", "Varnhold-Companion"}};
    if (hasBody) {
        req.headers.emplace_back("Content-Type", "application/json");
        req.body = std::move(body); // none when serialisation failed: sent without one
    }

    auto response = ctx.http.send(req);
    if (!response) return std::nullopt;
    json decoded = json::parse(response->body, nullptr, false);
    const bool isObject = !decoded.is_discarded() && decoded.is_object();
    if (response->status < 400) {
        if (!isObject) return std::nullopt;
        return Answer{std::move(decoded), false};
    }

    Answer answer{isObject ? std::move(decoded) : json::object(), true};
    json& result = answer.object;
    if (result.contains("error")) return answer;
    const std::string status = std::to_string(response->status);
    if (response->status == 401 || response->status == 403) {
        result["error"] = i18n::fill(
            i18n::translate("Eval", "not authorized \u2014 check your Quorvel key (HTTP %1)"),
            {status});
    } else {
        auto message = textAt(result, "detail");
        if (!message) message = textAt(result, "message");
        result["error"] =
            message ? *message
                    : i18n::fill(i18n::translate("Eval", "eval API error (HTTP %1)"), {status});
    }
    return answer;
}

} // namespace

std::optional<json> request(const Context& ctx, const std::string& method, const std::string& url,
                            const std::string& key, const json* body) {
    auto answer = body ? exchange(ctx, method, url, key, true, serialize(*body))
                       : exchange(ctx, method, url, key, false, std::nullopt);
    if (!answer) return std::nullopt;
    return std::move(answer->object);
}

std::string masked(std::string text, const std::string& key) {
    constexpr std::string_view kMask = "\u2022\u2022\u2022\u2022";
    // Very short keys would mask ordinary words; real keys are long.
    auto maskAll = [&](std::string_view secret) {
        if (secret.size() < 6) return;
        const std::string s(secret);
        for (auto at = text.find(s); at != std::string::npos; at = text.find(s, at + kMask.size()))
            text.replace(at, s.size(), kMask);
    };
    maskAll(key);
    maskAll(text::trim(key));
    // Whatever token follows "Bearer ", whoever's it is, up to the space,
    // quote or closing mark that ends it, so the text around it stays.
    constexpr std::string_view kTokenEnd = " \t\r\n\"'`,;)]}<>";
    for (std::size_t at = 0; (at = text.find("Bearer ", at)) != std::string::npos;) {
        at += 7;
        std::size_t end = std::min(text.find_first_of(kTokenEnd, at), text.size());
        // A full stop after the token ends the sentence.
        while (end > at && text[end - 1] == '.')
            --end;
        if (end > at) text.replace(at, end - at, kMask);
    }
    return text;
}

json partJson(capture::ArtifactPart part) {
    json o = {{"mime_type", std::move(part.mimeType)},
              {"logical_name", std::move(part.logicalName)}};
    if (part.text) o["text"] = std::move(*part.text);
    if (part.dataB64) o["data_b64"] = std::move(*part.dataB64);
    return o;
}

namespace {

// A run id ends up in a report address and on standard output, where a
// masked id would be no id at all: one that holds a secret is dropped.
std::optional<std::string> safeRunId(std::optional<std::string> runId, const std::string& key) {
    if (runId && masked(*runId, key) != *runId) return std::nullopt;
    return runId;
}

// What the user sees of a verdict: nothing of the key, and texts of a sane
// length however much the service sent.
Verdict shown(Verdict v, const std::string& key) {
    v.runId = safeRunId(std::move(v.runId), key);
    if (v.error) v.error = text::shortened(masked(std::move(*v.error), key), kShownErrorLimit);
    for (Flaw& f : v.flaws) {
        f.severity = text::shortened(masked(std::move(f.severity), key), kShownFlawLimit);
        f.criterion = text::shortened(masked(std::move(f.criterion), key), kShownFlawLimit);
        f.detail = text::shortened(masked(std::move(f.detail), key), kShownFlawLimit);
    }
    return v;
}

// The body goes without one when a text was not UTF-8, as before.
std::optional<Answer> post(const Context& ctx, const std::string& url, const std::string& key,
                           std::optional<std::string> body) {
    return exchange(ctx, "POST", url, key, true, std::move(body));
}

} // namespace

Verdict grade(const Context& ctx, std::vector<capture::ArtifactPart> parts,
              const std::string& modality, const std::optional<std::string>& vertical,
              const std::optional<std::string>& policyId, const std::string& intent,
              const std::string& key, double deadlineSec) {
    if (auto problem = keyProblem(ctx, key)) return Verdict::failure(*problem);
    std::optional<std::string> body;
    {
        const std::string prompt = text::charPrefix(intent, kIntentLimit);
        BodyWriter w(partsSize(parts) + prompt.size());
        w.open('{');
        w.parts("artifact_parts", parts);
        parts = {}; // the body holds the only copy from here
        w.field("modality", modality);
        if (policyId && !policyId->empty()) w.field("policy_id", *policyId);
        w.field("submission", "async");
        w.field("user_prompt", prompt);
        if (vertical) w.field("vertical", *vertical);
        w.close('}');
        body = std::move(w).take();
    }

    auto answer = post(ctx, ctx.base + "/api/v1/eval/jobs", key, std::move(body));
    if (!answer) return failure(stopped(ctx) ? kStopped : kUnreachable);
    const json* result = &answer->object;
    if (auto jobId = textAt(*result, "job_id")) {
        if (ctx.progress) ctx.progress({Progress::Stage::submitted, 0, deadlineSec, false});
        return poll(ctx, *jobId, key, deadlineSec);
    }
    return shown(
        Verdict::failure(
            textAt(*result, "error").value_or(i18n::translate("Eval", "no job_id in response"))),
        key);
}

Verdict poll(const Context& ctx, const std::string& jobId, const std::string& key,
             double deadlineSec) {
    const auto start = ctx.clock.now();
    const auto deadline = std::chrono::duration<double>(deadlineSec);
    const std::string url = ctx.base + "/api/v1/eval/jobs/" + text::percentEncodeSegment(jobId);
    bool warmingSeen = false;
    for (;;) {
        if (stopped(ctx)) return failure(kStopped);
        if (!(ctx.clock.now() - start < deadline)) {
            const std::string limit =
                std::to_string(static_cast<long long>(std::floor(deadlineSec)));
            Verdict v = Verdict::failure(
                i18n::fill(i18n::translate("Eval", "grade timed out after %1s"), {limit}));
            v.warming = warmingSeen;
            return v;
        }
        if (ctx.progress)
            ctx.progress({Progress::Stage::polling,
                          std::chrono::duration<double>(ctx.clock.now() - start).count(),
                          deadlineSec, warmingSeen});
        if (auto answer = exchange(ctx, "GET", url, key, false, std::nullopt)) {
            const json* result = &answer->object;
            const std::string status = text::toLower(textAt(*result, "status").value_or(""));
            if (status == "completed") {
                const json* summary = objectAt(*result, "result_summary");
                auto runId = safeRunId(textAt(*result, "run_id"), key);
                Verdict v = verdictFrom(summary ? *summary : json::object(), runId);
                if (v.flaws.empty() && runId) v.flaws = fetchFlaws(ctx, *runId, key);
                return shown(std::move(v), key);
            }
            if (status == "failed" || status == "cancelled")
                return shown(Verdict::failure(
                                 textAt(*result, "error")
                                     .value_or(status == "failed"
                                                   ? i18n::translate("Eval", "grade failed")
                                                   : i18n::translate("Eval", "grade cancelled"))),
                             key);
            // Anything else, an HTTP error or an "error" text included, leaves
            // the job running: only a terminal status or the deadline ends it.
            if (const json* progress = objectAt(*result, "progress")) {
                const json* warming = valueAt(*progress, "warming");
                if (warming && warming->is_boolean() && warming->get<bool>()) warmingSeen = true;
            }
        }
        ctx.clock.sleepFor(kPollInterval, ctx.stop);
    }
}

Verdict verdictFrom(const json& summary, std::optional<std::string> runId) {
    Verdict v;
    auto bandText = textAt(summary, "band");
    if (!bandText) bandText = textAt(summary, "decision");
    v.band = BandOps::parse(bandText.value_or(""));
    if (const json* score = valueAt(summary, "score"); score && score->is_number())
        v.score = score->get<double>();
    v.flaws = parseFlaws(valueAt(summary, "flaws"));
    v.runId = std::move(runId);
    return v;
}

std::vector<Flaw> parseFlaws(const json* value) {
    if (!value || !value->is_array()) return {};
    std::vector<Flaw> flaws;
    for (const json& o : *value) {
        if (!o.is_object()) return {};
        Flaw f;
        // ASCII upper-casing is enough for severity names; others stay as sent.
        f.severity = textAt(o, "severity").value_or("");
        for (char& c : f.severity)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        auto criterion = textAt(o, "criterion");
        if (!criterion) criterion = textAt(o, "name");
        f.criterion = criterion.value_or("");
        auto detail = textAt(o, "detail");
        if (!detail) detail = textAt(o, "evidence");
        if (!detail) detail = textAt(o, "description");
        f.detail = detail.value_or("");
        flaws.push_back(std::move(f));
    }
    return flaws;
}

std::vector<Flaw> fetchFlaws(const Context& ctx, const std::string& runId, const std::string& key) {
    auto answer =
        exchange(ctx, "GET", ctx.base + "/api/v1/eval/runs/" + text::percentEncodeSegment(runId),
                 key, false, std::nullopt);
    if (!answer || answer->httpError) return {};
    if (const json* run = objectAt(answer->object, "run"))
        return parseFlaws(valueAt(*run, "flaws"));
    return parseFlaws(valueAt(answer->object, "flaws"));
}

Verdict iterate(const Context& ctx, const std::string& runId,
                std::vector<capture::ArtifactPart> parts, const std::string& intent,
                const std::string& key) {
    if (auto problem = keyProblem(ctx, key)) return Verdict::failure(*problem);
    std::optional<std::string> body;
    {
        const std::string prompt = text::charPrefix(intent, kIntentLimit);
        BodyWriter w(partsSize(parts) + prompt.size());
        w.open('{');
        w.field("decision", "re_prompt");
        w.parts("new_artifact_parts", parts);
        parts = {};
        w.field("user_prompt", prompt);
        w.close('}');
        body = std::move(w).take();
    }
    auto answer =
        post(ctx, ctx.base + "/api/v1/eval/runs/" + text::percentEncodeSegment(runId) + "/iterate",
             key, std::move(body));
    if (!answer) return failure(stopped(ctx) ? kStopped : kUnreachable);
    // An HTTP error of the iterate endpoint is shown like a submission's.
    if (answer->httpError)
        return shown(Verdict::failure(
                         textAt(answer->object, "error")
                             .value_or(i18n::translate("Eval", "eval API error while iterating"))),
                     key);
    // A missing level is an empty summary: the run stays, so does Iterate.
    const json* iteration = objectAt(answer->object, "iteration");
    const json* summary = iteration ? objectAt(*iteration, "critic_verdict") : nullptr;
    return shown(verdictFrom(summary ? *summary : json::object(), runId), key);
}

} // namespace varnhold::eval::EvalBridge
