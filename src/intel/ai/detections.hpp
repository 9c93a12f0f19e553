#pragma once
// Messages the rule-based detector left for a model: the detector runs again, the model is
// asked for the email's items, and only items the email itself supports are stored.

#include "intel/intel.hpp"
#include "platform/runtime.hpp"
#include "store/detection_queries.hpp"

#include <cstdint>
#include <map>
#include <string>

namespace wh::intel {

struct DetectOutcome {
    // saved: items were stored. passedOver: no engine may see the message, or storing failed.
    // failed: the model task failed in a way worth another try, or was aborted.
    enum class Kind : std::uint8_t { saved, passedOver, failed };
    Kind kind = Kind::failed;
    bool askedModel = false;
    // The model task was aborted rather than failing on its own.
    bool aborted = false;
};

// `own_addresses` maps account ids to the account's address.
asio::awaitable<DetectOutcome> detect_with_model(platform::Runtime& runtime, IntelPtr intel,
                                                 store::DetectionCandidate candidate,
                                                 std::map<std::string, std::string> own_addresses);

} // namespace wh::intel
