// fuzz-libs: wh_intel
// The rule-based detector over received mail: the first line is the subject, the rest the
// plain-text body in paragraphs; an input starting with "<" is also offered as the HTML body.
// Every rule reads text a sender wrote, so each must end on anything.
#include "intel/detect/detector.hpp"
#include "platform/time.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using namespace wh::intel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    DetectionMessage message;
    message.accountId = "account";
    message.messageKey = "<fuzz@example.org>";
    message.threadId = "thread";
    message.fromName = "Sender";
    message.fromAddress = "sender@example.org";
    message.date = wh::core::Timestamp(std::chrono::milliseconds(1'781'000'000'000));
    const auto first_line = input.find('\n');
    message.subject = std::string(input.substr(0, first_line));
    if (first_line != std::string_view::npos) {
        std::string_view rest = input.substr(first_line + 1);
        while (!rest.empty()) {
            const auto gap = rest.find("\n\n");
            message.paragraphs.emplace_back(rest.substr(0, gap));
            if (gap == std::string_view::npos)
                break;
            rest.remove_prefix(gap + 2);
        }
    }
    if (!input.empty() && input.front() == '<')
        message.bodyHTML = std::string(input);
    const auto zone = wh::platform::TimeZone::named("Europe/Berlin");
    (void)detect_items_in_message(message, zone ? *zone : wh::platform::TimeZone::utc());
    return 0;
}
