// fuzz-libs: wh_core
// Calendar invitations of received mail (iCalendar text): reading the first event, and the
// reply written to it, which must read back as an answer to the same event.
#include "core/invite.hpp"
#include "platform/time.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace wh::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    (void)unfold_ical_lines(input);
    (void)unescape_ical_text(input);
    const auto zone = wh::platform::TimeZone::fixed(-10 * 3600).value();
    (void)parse_invitation_in_zone(input, zone);
    const auto invite = parse_invitation(input);
    if (!invite)
        return 0;
    // Lines end in CRLF; a lone CR or LF inside the event is kept as it came and may split
    // differently when the reply is read, so such events are only read, not answered.
    const auto& event = invite->eventText;
    for (std::size_t at = event.find_first_of("\r\n"); at != std::string::npos;
         at = event.find_first_of("\r\n", at + 2))
        if (event[at] != '\r' || at + 1 >= event.size() || event[at + 1] != '\n')
            return 0;
    const auto now = Timestamp(std::chrono::milliseconds(1'711'963'800'000));
    const auto reply = build_invitation_reply(invite->eventText, InviteAnswer::tentative, "Anna",
                                              "anna@example.org", now);
    const auto answer = parse_invitation(reply);
    // An event without a UID gets a fresh one each time it is read.
    const bool had_uid = event.find("\nUID") != std::string::npos;
    if (!answer || answer->method != "REPLY" || (had_uid && answer->uid != invite->uid))
        std::abort();
    (void)invitation_reply_subject(InviteAnswer::declined, invite->summary);
    return 0;
}
