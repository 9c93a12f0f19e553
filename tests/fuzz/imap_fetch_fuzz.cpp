// fuzz-libs: wh_imap
// What the mail operations read out of server responses: FETCH items (flags, body structure,
// received time, header and body sections), LIST entries and folder roles, COPYUID and
// APPENDUID codes, SEARCH results, UID sets and the texts of refusals. Each line of the input
// is one response; lines that do not parse are read as a UID set, a received time and a
// refusal text instead.
#include "imap/errors.hpp"
#include "imap/folders.hpp"
#include "imap/messages.hpp"
#include "imap/response.hpp"
#include "imap/uid_set.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string_view>
#include <vector>

using namespace wh::imap;

namespace {

void read_texts(std::string_view text)
{
    std::vector<UidSetItem> items;
    if (parse_uid_set(text, items)) {
        const auto uids = expand_uid_set(items);
        // The compact form of what a set expands to reads back to the same UIDs (within the
        // expansion limit, past which a compacted run would be cut).
        auto unique = uids;
        std::ranges::sort(unique);
        unique.erase(std::unique(unique.begin(), unique.end()), unique.end());
        std::vector<UidSetItem> again;
        if (!uids.empty() && uids.size() <= max_expanded_uids &&
            (!parse_uid_set(compact_uid_set(uids), again) || expand_uid_set(again) != unique))
            std::abort();
    }
    (void)parse_internal_date(text);
    (void)decode_rfc2231_value(text);
    (void)fmt_imap_error(imap_error_from_text(text));
    (void)sign_in_failure_text(text);
    (void)refusal_text({std::string(text), std::string(text)});
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    ResponseLimits limits;
    limits.max_literal = 1 << 16;
    limits.max_response = 1 << 17;
    ResponseFramer framer(limits);
    framer.feed(input);
    framer.feed("\r\n");

    std::vector<Response> untagged;
    std::vector<RemoteFolder> folders;
    std::map<std::uint32_t, std::uint32_t> copied;
    while (true) {
        auto next = framer.next();
        if (!next || !*next)
            break;
        auto response = parse_response(**next, limits);
        if (!response) {
            read_texts(**next);
            continue;
        }
        if (auto message = fetched_message_from(*response)) {
            (void)summary_from_fetch(*message);
            (void)body_section_bytes(*response, "1");
            (void)body_section_bytes(*response, "1.2");
        }
        if (auto folder = remote_folder_from(*response)) {
            (void)folder_role_of(folder->name, folder->delimiter, folder->attributes);
            folders.push_back(std::move(*folder));
        }
        for (const auto& value : response->values)
            if (value.is_list())
                (void)walk_body_structure(value);
        collect_copyuid(*response, copied);
        (void)appended_uid(*response);
        if (response->kind == Response::Kind::tagged) {
            Refusal refusal;
            if (response->code)
                refusal.code = response->code->name;
            refusal.text = response->text;
            (void)refusal_text(refusal);
        }
        if (untagged.size() < 64)
            untagged.push_back(std::move(*response));
    }
    (void)search_uids(untagged);
    auto special = folders;
    merge_special_use(folders, std::move(special));
    (void)folder_list_from(folders);
    return 0;
}
