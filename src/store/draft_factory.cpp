#include "store/draft_factory.hpp"

#include "core/mailto.hpp"
#include "core/text.hpp"
#include "platform/regex.hpp"
#include "store/rows.hpp"

#include <array>

namespace wh::store {

namespace {

constexpr std::array<std::string_view, 6> compose_kind_texts{"new",     "reply",     "replyAll",
                                                             "forward", "sendAgain", "followUp"};

const platform::Regex& cid_picture_pattern()
{
    static const platform::Regex pattern(
        "(?i)<img\\b[^>]*?\\bsrc\\s*=\\s*(?:\"\\s*cid:([^\"'\\s>]+)\"|'\\s*cid:([^\"'\\s>]+)'|"
        "\\s*cid:([^\"'\\s>]+))[^>]*>");
    return pattern;
}

} // namespace

std::string_view compose_kind_text(ComposeKind kind)
{
    return compose_kind_texts.at(static_cast<std::size_t>(kind));
}

std::optional<ComposeKind> parse_compose_kind(std::string_view text)
{
    for (std::size_t i = 0; i < compose_kind_texts.size(); ++i)
        if (compose_kind_texts[i] == text)
            return static_cast<ComposeKind>(i);
    return std::nullopt;
}

std::string prefixed_subject(std::string_view prefix, std::string_view subject)
{
    if (core::to_lower_unicode(subject).starts_with(core::to_lower_unicode(prefix)))
        return std::string(subject);
    return std::string(prefix) + " " + std::string(subject);
}

std::string signature_block(const core::Identity& identity)
{
    const std::string_view signature = core::trim_white_space(identity.signatureHtml);
    if (signature.empty())
        return "<p><br></p>";
    return "<p><br></p><div class=\"wrenhollow-signature\">" + std::string(signature) + "</div>";
}

std::string quoted_body(const StoredMessage& message)
{
    if (message.bodyHTML)
        return *message.bodyHTML;
    return core::text_paragraphs_to_html(
        core::split_into_paragraphs(message.bodyText.value_or("")));
}

std::string reply_quote_block(const StoredMessage& source, const platform::TimeZone& zone)
{
    const std::string name = core::escape_html(source.fromName);
    const std::string address = core::escape_html(source.fromAddress);
    const std::string when =
        zone.format(timestamp_to_millis(source.date), "%a, %-d %b %Y at %H:%M");
    return "<p data-wrenhollow-own=\"reply\" data-wrenhollow-from=\"" + name +
           "\" data-wrenhollow-when=\"" + when + "\">On " + when + ", " + name + " &lt;" + address +
           "&gt; wrote:</p><blockquote type=\"cite\">" + quoted_body(source) + "</blockquote>";
}

std::string forward_block(const StoredMessage& source, std::string_view subject,
                          const platform::TimeZone& zone)
{
    std::string to;
    for (const auto& contact : source.to) {
        if (!to.empty())
            to += ", ";
        to += core::escape_html(contact.name + " <" + contact.address + ">");
    }
    return "<p data-wrenhollow-own=\"forward\">---------- Forwarded message ----------<br>From: " +
           core::escape_html(source.fromName) + " &lt;" + core::escape_html(source.fromAddress) +
           "&gt;<br>Date: " + zone.format(timestamp_to_millis(source.date), "%-d %B %Y at %H:%M") +
           "<br>Subject: " + core::escape_html(subject) + "<br>To: " + to + "</p>" +
           quoted_body(source);
}

std::vector<CidPicture> find_cid_pictures(std::string_view html)
{
    std::vector<CidPicture> pictures;
    if (core::to_lower_unicode(html).find("cid:") == std::string::npos)
        return pictures;
    for (const auto& match : cid_picture_pattern().find_all(html)) {
        std::string_view value;
        for (std::size_t group = 1; group <= 3; ++group)
            if (match.matched(group)) {
                value = *match.group(group);
                break;
            }
        pictures.push_back({match.start(), match.end(),
                            core::to_lower_unicode(core::percent_decode_or_keep(value))});
    }
    return pictures;
}

std::string remove_unmatched_cid_images(std::string_view html,
                                        const std::set<std::string>& content_ids)
{
    std::vector<CidPicture> unmatched;
    for (auto& picture : find_cid_pictures(html))
        if (!content_ids.contains(picture.contentId))
            unmatched.push_back(std::move(picture));
    std::string out(html);
    for (auto it = unmatched.rbegin(); it != unmatched.rend(); ++it)
        out.erase(it->start, it->end - it->start);
    return out;
}

StoreResult<std::optional<std::pair<std::int64_t, std::string>>>
server_draft_copy_in_drafts_folder(const MailStore& store, std::string_view message_id,
                                   std::string_view account_id)
{
    using Result = std::optional<std::pair<std::int64_t, std::string>>;
    return store.read_transaction([&](platform::Connection& db) -> StoreResult<Result> {
        auto st = db.prepare_cached(
            "SELECT message.uid, message.accountID FROM message JOIN folder ON folder.id = "
            "message.folderID\n"
            "WHERE folder.role = 'drafts' AND message.messageID = ? AND message.accountID = ?\n"
            "AND message.uid > 0\n"
            "ORDER BY message.uid DESC LIMIT 1");
        if (!st)
            return std::unexpected(StoreError(st.error()));
        if (auto bound = st->bind_all(message_id, account_id); !bound)
            return std::unexpected(StoreError(bound.error()));
        auto row = st->step();
        if (!row)
            return std::unexpected(StoreError(row.error()));
        if (!*row)
            return Result{};
        auto uid = st->get<std::int64_t>(0);
        auto account = st->get<std::string>(1);
        if (!uid)
            return std::unexpected(StoreError(uid.error()));
        if (!account)
            return std::unexpected(StoreError(account.error()));
        return Result{std::pair{*uid, std::move(*account)}};
    });
}

} // namespace wh::store
