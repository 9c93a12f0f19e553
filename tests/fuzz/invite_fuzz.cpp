// fuzz-libs: wh_core
// Calendar invitations of received mail (iCalendar text): reading the first event, and the
// reply written to it.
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
    const auto now = Timestamp(std::chrono::milliseconds(1'711'963'800'000));
    const auto reply = build_invitation_reply(invite->eventText, InviteAnswer::tentative, "Anna",
                                              "anna@example.org", now);
    // The reply copies only some of the event's lines, so it need not read as an invitation
    // itself; when it does, it is a reply.
    const auto answer = parse_invitation(reply);
    if (answer && answer->method != "REPLY")
        std::abort();
    (void)invitation_reply_subject(InviteAnswer::declined, invite->summary);
    return 0;
}
