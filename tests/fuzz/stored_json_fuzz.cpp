// fuzz-libs: wh_store
// Every JSON text the mail database keeps, read back as a copy from an older or damaged
// database might hold it. The first byte picks the reader. What a reader accepts, written
// again and read again, must come back unchanged.
#include "core/categories.hpp"
#include "core/drafts.hpp"
#include "core/mailto.hpp"
#include "core/records_json.hpp"
#include "core/rules.hpp"
#include "core/signin.hpp"
#include "mime/auth.hpp"
#include "store/account_rows.hpp"
#include "store/insights.hpp"
#include "store/messages.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace wh;

namespace {

using core::write_json;
using mime::write_json;
using store::write_json;

// Returns quietly when the reader refuses the text. The two read values are compared, not the two
// texts, so an input with other spacing or key order than the writer's still passes. The
// using-declarations above bring the overloads of three namespaces together, so one unqualified
// write_json serves all these value types.
template <class Read> void round_trip(std::string_view text, Read read)
{
    const auto value = read(text);
    if (!value)
        return;
    const auto again = read(write_json(*value));
    // Refusing text the program wrote itself counts as a failure, just like reading back another
    // value.
    if (!again || *again != *value)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Without a selector byte, data[0] would read past the end and size - 1 would wrap around.
    if (size == 0)
        return 0;
    using namespace wh::core;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    // The remainder spreads the 256 byte values over 14 cases: 16 % 14 = 2 picks the server
    // endpoint reader, 27 % 14 = 13 the default.
    switch (data[0] % 14) {
    case 0:
        // round_trip returns nothing, so the comma operator supplies the 0.
        return round_trip(text, read_contact_json), 0;
    case 1:
        return round_trip(text, read_contact_list_json), 0;
    case 2:
        return round_trip(text, read_server_endpoint_json), 0;
    case 3:
        return round_trip(text, read_mail_template_json), 0;
    case 4:
        return round_trip(text, read_identity_json), 0;
    case 5:
        return round_trip(text, read_draft_json), 0;
    case 6:
        return round_trip(text, read_mail_rule_json), 0;
    case 7:
        return round_trip(text, read_actions_json), 0;
    case 8:
        return round_trip(text, read_stored_category_json), 0;
    case 9:
        return round_trip(text, read_unsubscribe_info_json), 0;
    case 10:
        return round_trip(text, mime::read_authentication_result_json), 0;
    case 11:
        return round_trip(text, store::read_account_configuration_json), 0;
    case 12:
        return round_trip(text, store::read_stored_insights_json), 0;
    // Remainder 13. The sign-in code has a writer with its own name, so its round trip is spelled
    // out here. The two calls after it only have to survive the text.
    default:
        if (auto code = read_sign_in_code_json(text))
            if (read_sign_in_code_json(write_sign_in_code_json(*code)) != code)
                std::abort();
        (void)split_sorted_unique(text);
        (void)store::parse_contact_list(text);
        return 0;
    }
}
