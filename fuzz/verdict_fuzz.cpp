// Any JSON as a job summary, a run detail or an iteration answer.
#include <cstdint>
#include <string>

#include "eval/eval_bridge.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using nlohmann::json;
    const json value = json::parse(data, data + size, nullptr, false);
    if (value.is_discarded()) return 0;
    namespace EB = varnhold::eval::EvalBridge;
    (void)EB::verdictFrom(value, std::string("run"));
    (void)EB::parseFlaws(&value);
    if (value.is_object())
        for (const auto& [key, item] : value.items()) {
            (void)EB::parseFlaws(&item);
            if (item.is_object()) (void)EB::verdictFrom(item, std::nullopt);
        }
    return 0;
}
