// Whether an assistant may see a conversation, and what it sees of one.
#include "api/assistants/assistants.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "intel/ai/failures.hpp"
#include "intel/assistants/screening.hpp"
#include "intel/detect/phishing.hpp"
#include "store/bodies.hpp"
#include "store/correspondents.hpp"
#include "store/screening.hpp"
#include "store/sender_checks.hpp"
#include "sync/jobs.hpp"

#include <algorithm>

namespace wh::api {

namespace {

constexpr std::size_t screen_batch = 500;

bool holds_more_than_white_space(const std::optional<std::string>& text)
{
    return text && !core::trim_white_space(*text).empty();
}

// The first verdicts from what the store already knows; none when the store fails.
std::optional<VerdictMap> first_verdicts(const store::MailStore& store,
                                         const std::vector<std::string>& thread_ids,
                                         const std::set<std::string>& open)
{
    VerdictMap verdicts;
    for (std::size_t start = 0; start < thread_ids.size(); start += screen_batch) {
        const auto count = std::min(screen_batch, thread_ids.size() - start);
        const std::span<const std::string> batch(thread_ids.data() + start, count);
        auto screened =
            store::screen_threads(store, batch, open, store::ScreenCondition::undecided);
        if (!screened)
            return std::nullopt;
        for (const auto& [thread, verdict] : *screened) {
            switch (verdict) {
            case store::ThreadScreenVerdict::clear:
                verdicts[thread] = ConversationVerdict::shown;
                break;
            case store::ThreadScreenVerdict::withheld:
                verdicts[thread] = ConversationVerdict::withheld;
                break;
            case store::ThreadScreenVerdict::conditionMet:
                verdicts[thread] = ConversationVerdict::checking;
                break;
            }
        }
    }
    return verdicts;
}

std::vector<std::string> pending_of(const VerdictMap& verdicts)
{
    std::vector<std::string> pending;
    for (const auto& [thread, verdict] : verdicts)
        if (verdict == ConversationVerdict::checking)
            pending.push_back(thread);
    return pending;
}

// The text an assistant reads of a message: the plain body's paragraphs, else the HTML body's
// text, else the snippet.
std::string shown_text(const store::StoredMessage& message)
{
    if (holds_more_than_white_space(message.bodyText)) {
        std::string text;
        const auto paragraphs = core::split_into_paragraphs(*message.bodyText);
        for (std::size_t i = 0; i < paragraphs.size(); ++i)
            text += (i ? "\n\n" : "") + paragraphs[i];
        return text;
    }
    if (message.bodyHTML && holds_more_than_white_space(message.bodyHTML))
        return core::html_to_text(*message.bodyHTML);
    return message.snippet;
}

// Downloads the bodies, newest first, until all are in or the time has passed.
asio::awaitable<void> download_bodies(std::shared_ptr<sync::SyncEngine> engine,
                                      std::vector<std::string> message_ids,
                                      std::chrono::milliseconds time)
{
    auto task = engine->runtime().spawn(sync::fetch_message_body(*engine, std::move(message_ids)));
    const auto deadline = std::chrono::steady_clock::now() + time;
    while (!task.finished() && std::chrono::steady_clock::now() < deadline)
        co_await platform::sleep_for(std::chrono::milliseconds(20));
    if (!task.finished())
        task.abort();
}

// `authentication`: the message's sender checks as far as they can be trusted.
intel::ScreenInput screen_input(const store::StoredMessage& message,
                                const std::optional<mime::AuthenticationResult>& authentication,
                                const std::set<std::string>& known_domains)
{
    intel::ScreenInput input;
    input.from_name = message.fromName;
    input.from_address = message.fromAddress;
    input.subject = message.subject;
    input.text = message_text(message);
    input.html = message.bodyHTML;
    // Read once: the message is screened with several texts, its body's links the same each time.
    if (input.html)
        input.html_links = intel::screen_links(*input.html);
    input.known_domains = known_domains;
    input.is_bulk = message.isBulk;
    if (authentication) {
        // Passes for another domain than the sender's say nothing about the sender.
        const auto aligned = intel::aligned_with_sender(*authentication, message.fromAddress);
        input.authentication =
            intel::ScreenAuthentication{aligned.spf, aligned.dkim, aligned.dmarc};
    }
    return input;
}

// What a screened message is remembered by. Its id alone is not enough: when the server numbers
// a folder anew, other mail takes the ids of the messages that were there before.
std::string screen_cache_key(const store::StoredMessage& message)
{
    const auto date = message.date.time_since_epoch().count();
    return message.id + '\n' + message.messageID.value_or("") + '\n' + std::to_string(date);
}

// A conversation's id is made of the Message-ID of one of its messages, which the sender
// chooses and every answer shows. A header line holds at most 998 characters; no mail's own
// Message-ID is longer.
constexpr std::size_t message_id_chars = 998;

// The names and addresses an answer shows beside a message's text, its Message-ID and its
// snippet, one a line, in parts short enough for the screening to read whole.
std::vector<std::string> shown_name_parts(const store::StoredMessage& message)
{
    constexpr std::size_t part_chars = 5'000;
    std::vector<std::string> parts(1);
    std::size_t part_length = 0;
    auto add = [&](std::string_view name, std::size_t most) {
        const std::string line = intel::ai::first_chars(name, most);
        const std::size_t length = core::unicode::char_count(line) + 1;
        if (part_length > 0 && part_length + length > part_chars) {
            parts.emplace_back();
            part_length = 0;
        }
        parts.back() += line + "\n";
        part_length += length;
    };
    add(message.fromName, name_chars);
    add(message.fromAddress, address_chars);
    add(message.messageID.value_or(""), message_id_chars);
    // The snippet a search shows is the first sentence of some length, which may stand far
    // down a mail of short lines, past the part of the text the screening reads.
    add(message.snippet, snippet_chars);
    for (const auto* contacts : {&message.to, &message.cc})
        for (std::size_t i = 0; i < contacts->size() && i < contacts_per_list; ++i) {
            add((*contacts)[i].name, name_chars);
            add((*contacts)[i].address, address_chars);
        }
    std::string_view files = message.attachmentNames;
    for (std::size_t i = 0; i < files_per_message && !files.empty(); ++i) {
        const auto end = files.find('\n');
        add(files.substr(0, end), file_name_chars);
        files = end == std::string_view::npos ? std::string_view() : files.substr(end + 1);
    }
    return parts;
}

// Whether a message must be kept away from assistants. The user's own mail is not judged as
// phishing or a scam, only for the sign-in secrets it may pass on.
bool screened_as_withheld(const store::StoredMessage& message,
                          const std::optional<mime::AuthenticationResult>& authentication,
                          const std::set<std::string>& known_domains, bool own = false)
{
    const auto judged = [own](const intel::ScreenInput& input) {
        const auto verdict = intel::screen_message(input);
        return own ? verdict.sign_in_secret : verdict.withheld();
    };
    // The text an assistant may read can hold what the screened text does not: blank lines
    // it drops bring later text forward, and an empty HTML body leaves it the snippet.
    auto input = screen_input(message, authentication, known_domains);
    bool withheld = judged(input);
    if (std::string shown = shown_text(message); !withheld && shown != input.text) {
        input.text = std::move(shown);
        withheld = judged(input);
    }
    // The names and addresses beside the text are the sender's to choose as much as the text
    // is: a code or a scam put in a display name, an address, an attachment's name or the
    // Message-ID that names the conversation reaches the assistant all the same.
    // What an answer shows of them is screened, a part at a time, the first part with the text,
    // each with the part of the subject an answer shows; a Message-ID too long to be screened
    // whole keeps the message away.
    if (!withheld && message.messageID &&
        core::unicode::char_count(*message.messageID) > message_id_chars)
        return true;
    const auto parts = shown_name_parts(message);
    input.subject = intel::ai::first_chars(input.subject, subject_chars);
    for (std::size_t i = 0; i < parts.size() && !withheld; ++i) {
        input.text = i == 0 ? parts[i] + "\n\n" + input.text : parts[i];
        withheld = judged(input);
    }
    return withheld;
}

// Walks a thread's undecided messages (rows without bodies) in date order, screening those not
// seen before. A body is read only when its message is screened, one at a time and outside the
// cache's lock: a thread of thousands of long messages is never held whole, and messages
// screened before are not read again.
ConversationVerdict screen_thread(AssistantsRuntime& runtime, const store::MailStore& store,
                                  const std::vector<store::StoredMessage>& rows,
                                  const std::set<std::string>& known_domains)
{
    bool unchecked = false;
    store::SenderCheckReader sender_checks(store);
    for (const auto& row : rows) {
        {
            std::lock_guard lock(runtime.screen_cache_mutex);
            if (auto cached = runtime.screen_cache.find(screen_cache_key(row));
                cached != runtime.screen_cache.end()) {
                if (cached->second)
                    return ConversationVerdict::withheld;
                continue;
            }
        }
        if (!row.isBodyLoaded) {
            unchecked = true;
            continue;
        }
        auto message = store::message_by_id(store, row.id);
        if (!message || !*message || !(*message)->isBodyLoaded) {
            unchecked = true;
            continue;
        }
        // Read before the cache's lock is taken, as the body is.
        auto checks = sender_checks.trusted(**message);
        if (!checks) {
            unchecked = true;
            continue;
        }
        // Looked up again under the lock: another request may have screened it meanwhile.
        std::lock_guard lock(runtime.screen_cache_mutex);
        const auto key = screen_cache_key(**message);
        auto cached = runtime.screen_cache.find(key);
        bool withheld = false;
        if (cached != runtime.screen_cache.end()) {
            withheld = cached->second;
        } else {
            withheld = screened_as_withheld(**message, *checks, known_domains);
            if (runtime.screen_cache.size() >= runtime.screen_cache_capacity)
                runtime.screen_cache.clear();
            runtime.screen_cache[key] = withheld;
        }
        if (withheld)
            return ConversationVerdict::withheld;
    }
    return unchecked ? ConversationVerdict::checking : ConversationVerdict::shown;
}

// Whether the user's own sent mail in a thread passes on a sign-in code or link, as a forward
// or a reply quoting the mail that brought it does: the store's own check leaves quoted text
// out. A message whose body is not here yet holds nothing back.
bool sends_sign_in_secret(AssistantsRuntime& runtime, const store::MailStore& store,
                          const std::string& thread)
{
    auto loaded = store::load_conversation(store, thread, store::ConversationDetail::messages);
    if (!loaded || !*loaded)
        return false;
    for (const auto& entry : (*loaded)->messages) {
        if (entry.folderRole != store::FolderRole::sent || entry.isDraft ||
            !entry.message.isBodyLoaded)
            continue;
        const auto key = "sent\n" + screen_cache_key(entry.message);
        {
            std::lock_guard lock(runtime.screen_cache_mutex);
            if (auto cached = runtime.screen_cache.find(key);
                cached != runtime.screen_cache.end()) {
                if (cached->second)
                    return true;
                continue;
            }
        }
        auto message = store::message_by_id(store, entry.message.id);
        if (!message || !*message || !(*message)->isBodyLoaded)
            continue;
        // The user's own mail is judged only for the sign-in secrets it passes on.
        const bool withheld = screened_as_withheld(**message, std::nullopt, {}, true);
        std::lock_guard lock(runtime.screen_cache_mutex);
        if (runtime.screen_cache.size() >= runtime.screen_cache_capacity)
            runtime.screen_cache.clear();
        runtime.screen_cache[key] = withheld;
        if (withheld)
            return true;
    }
    return false;
}

} // namespace

std::set<std::string> known_domains_for_vetting(const AppState& state)
{
    if (!state.mail || !state.mail->store)
        return {};
    auto& runtime = assistants_runtime(state);
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(runtime.known_domains_mutex);
        if (runtime.known_domains_read &&
            now - *runtime.known_domains_read < runtime.known_domains_fresh_for)
            return runtime.known_domains;
    }
    // Read without the lock: two requests at once may both read, and the later one is kept.
    auto known = store::known_recipients(*state.mail->store);
    if (!known)
        return {};
    std::set<std::string> domains;
    for (const auto& [address, count] : *known) {
        const auto at = address.rfind('@');
        if (at != std::string::npos)
            domains.insert(core::to_lower_unicode(std::string_view(address).substr(at + 1)));
    }
    std::lock_guard lock(runtime.known_domains_mutex);
    runtime.known_domains_read = now;
    runtime.known_domains = domains;
    return domains;
}

std::string message_text(const store::StoredMessage& message)
{
    if (holds_more_than_white_space(message.bodyText))
        return *message.bodyText;
    if (!message.bodyHTML)
        return message.snippet;
    return core::html_to_text(*message.bodyHTML);
}

asio::awaitable<VerdictMap>
vet_conversations(const AppState& state, std::vector<std::string> thread_ids,
                  std::optional<std::chrono::milliseconds> download_time)
{
    if (!state.mail || !state.mail->store)
        co_return VerdictMap{};
    const auto mail = state.mail;
    const auto& store = *mail->store;
    const auto open = accounts_open_to_assistants(state);
    auto first = first_verdicts(store, thread_ids, open);
    if (!first)
        co_return VerdictMap{};
    VerdictMap verdicts = std::move(*first);
    auto pending = pending_of(verdicts);

    if (download_time && !pending.empty()) {
        auto unloaded = store::unloaded_messages_in_threads(store, pending);
        if (unloaded && !unloaded->empty() && mail->engine)
            co_await download_bodies(mail->engine, std::move(*unloaded), *download_time);
        auto again = first_verdicts(store, thread_ids, open);
        if (!again)
            co_return VerdictMap{};
        verdicts = std::move(*again);
    }

    const auto known_domains = known_domains_for_vetting(state);
    auto& runtime = assistants_runtime(state);
    for (auto& [thread, verdict] : verdicts) {
        if (verdict != ConversationVerdict::checking)
            continue;
        auto rows = store.read_transaction([&](platform::Connection& db) {
            return store::thread_undecided_message_rows(db, thread);
        });
        if (!rows)
            continue;
        verdict = screen_thread(runtime, store, *rows, known_domains);
    }
    for (auto& [thread, verdict] : verdicts)
        if (verdict == ConversationVerdict::shown && sends_sign_in_secret(runtime, store, thread))
            verdict = ConversationVerdict::withheld;
    co_return verdicts;
}

ConversationDigest digest_conversation(const store::Conversation& conversation)
{
    ConversationDigest digest;
    digest.waitingSince = conversation.waitingSince;
    digest.threadId = conversation.threadId;
    digest.accountId = conversation.accountId;
    digest.subject = conversation.subject;
    digest.latestDate = conversation.date;
    digest.unread = conversation.hasUnread;
    digest.hasAttachments = conversation.hasAttachments;
    // Only the newest messages are ever shown: the text of the others (HTML turned into text
    // for each of a thread's thousands of messages) is not made.
    std::size_t shown_from = conversation.messages.size();
    for (std::size_t kept = 0; shown_from > 0 && kept < shown_message_limit; --shown_from)
        if (!conversation.messages[shown_from - 1].isDraft)
            ++kept;
    for (std::size_t i = 0; i < conversation.messages.size(); ++i) {
        const auto& entry = conversation.messages[i];
        const auto& message = entry.message;
        MessageDigest out;
        out.fromName = message.fromName;
        out.fromAddress = message.fromAddress;
        out.to = message.to;
        out.cc = message.cc;
        out.snippet = message.snippet;
        if (i >= shown_from && !entry.isDraft)
            out.text = shown_text(message);
        for (const auto& attachment : entry.attachments)
            if (!attachment.isInline)
                out.attachmentNames.push_back(attachment.filename);
        out.date = message.date;
        out.isFromMe = entry.isFromMe;
        out.isDraft = entry.isDraft;
        digest.messages.push_back(std::move(out));
    }
    return digest;
}

} // namespace wh::api
