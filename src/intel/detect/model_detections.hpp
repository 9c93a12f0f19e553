#pragma once
// Items a language model says an email holds, accepted only when the email itself supports
// them: a kind the app shows, title words that occur in the mail, a day the mail mentions and
// the kind's own evidence. The model call itself belongs to the AI engine; this reads its
// parsed answer.

#include "core/detected.hpp"
#include "intel/detect/detector.hpp"
#include "platform/time.hpp"
#include "store/database.hpp"
#include "store/errors.hpp"

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace wh::intel {

struct ModelDetectionItem {
    std::string kind;
    std::string title;
    std::string start;
    std::string end;
    std::string location;
    std::string number;
    std::string confirmation;
    std::string origin;
    std::string destination;
    std::string carrier;
    std::string tracking;

    bool operator==(const ModelDetectionItem&) const = default;
};

// Markdown as plain text on one line: every line break with the white space around it becomes
// one space, and the ends are trimmed.
std::string one_line_plain_text(std::string_view text);

// What one email offers as evidence.
struct ModelDetectionContext {
    DetectionMessage message;
    DetectionText text;
    platform::TimeZone zone;
    std::set<Timestamp> days; // local midnights of the days the mail mentions
    std::string referenceText;
};

// The context of one email in the user's zone.
ModelDetectionContext model_detection_context(DetectionMessage message,
                                              const platform::TimeZone& zone);

// Only the first items of an answer are looked at (the model is asked for four).
inline constexpr std::size_t most_model_items = 5;

// The "items" of an answer, at most `most_model_items` of them: empty when absent or null;
// none when the answer cannot be used, which a malformed item anywhere in it makes it.
std::optional<std::vector<ModelDetectionItem>>
read_detection_answer_items(const nlohmann::json& answer);

// The item with each of its eleven texts in its one-line plain form, as the model's answer is
// checked.
ModelDetectionItem one_line_model_item(ModelDetectionItem item);

// The item as stored, or none when the email does not support it.
std::optional<core::DetectedItem> accept_model_detection(const ModelDetectionContext& context,
                                                         const ModelDetectionItem& item);

// The items of an answer that the email supports, in the answer's order, each given as
// cancelled where the email says that it is off.
std::vector<core::DetectedItem>
accept_model_detections(const ModelDetectionContext& context,
                        const std::vector<ModelDetectionItem>& proposed);

// The seam through which the AI engine asks its model about one email; the answer is the
// parsed structured answer of the "detections" schema, none when the model gave none.
class ModelDetector {
public:
    virtual ~ModelDetector() = default;
    virtual std::optional<nlohmann::json> detections_answer(const DetectionMessage& message,
                                                            const DetectionText& text) = 0;
};

// Asks the model and keeps the items the email supports; none when the answer is unusable.
std::optional<std::vector<core::DetectedItem>>
model_detections_for_message(ModelDetector& detector, const DetectionMessage& message,
                             const platform::TimeZone& zone);

// Adds the accepted items to what the message already holds (earlier detections of the same
// item win) and marks the message as no longer waiting for the model.
store::StoreResult<void> store_model_detections(const store::MailStore& store,
                                                const DetectionMessage& message,
                                                const std::vector<core::DetectedItem>& items,
                                                Timestamp now);

} // namespace wh::intel
