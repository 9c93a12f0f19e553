// Creating, reopening, saving and attaching files to drafts, and the conversion between the
// stored draft and the composer's form of it.

#include "store/drafts.hpp"

#include "api/commands/run.hpp"
#include "api/compose/compose.hpp"
#include "api/compose/compose_support.hpp"
#include "api/state/command_helpers.hpp"
#include "core/mailto.hpp"
#include "core/markdown.hpp"
#include "core/test_only.hpp"
#include "core/unicode.hpp"
#include "platform/uuid.hpp"
#include "store/accounts.hpp"
#include "store/bodies.hpp"
#include "store/conversations.hpp"
#include "store/draft_factory.hpp"
#include "sync/jobs.hpp"
#include "sync/outbox.hpp"

#include <algorithm>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <system_error>
#include <unistd.h>

namespace wh::api {

namespace {

namespace fs = std::filesystem;

// Chooses the first gap in the order recipients, subject, body. A Cc or Bcc recipient alone is
// enough to pass the first test, and a subject made of blanks counts as empty.
std::string initial_field(const core::Draft& draft)
{
    if (draft.to.empty() && draft.cc.empty() && draft.bcc.empty())
        return "to";
    if (core::trim_blanks(draft.subject).empty())
        return "subject";
    return "body";
}

std::optional<std::int64_t> ms_of(const std::optional<core::Timestamp>& time)
{
    if (!time)
        return std::nullopt;
    return sync::timestamp_ms(*time);
}

// The text as divs in front of a body, one per line (an empty line as a line break).
std::string text_to_html_divs(std::string_view text)
{
    std::string html;
    for (const auto line : core::unicode::split_view(text, '\n'))
        html += text_line_html(line);
    return html;
}

// Decodes first and splits afterwards, so the splitter works on the decoded characters.
std::vector<core::Contact> recipients_of(std::string_view value)
{
    return core::parse_mailto_recipients(core::percent_decode_or_keep(value));
}

// Gathers the link's values in locals and moves them over at the end, so recipients and subject
// replace those of the draft even when the link gives none. The body is added to what is there,
// and the reply fields change only when the link has in-reply-to. A link with another scheme
// leaves the draft as it was.
void apply_mailto(core::Draft& draft, std::string_view link)
{
    if (!core::unicode::istarts_with_ascii(link, "mailto:"))
        return;
    link.remove_prefix(7);
    const auto question = link.find('?');
    // Without a question mark the position is npos, and substr then takes the whole rest as
    // recipients.
    auto to = recipients_of(link.substr(0, question));
    std::vector<core::Contact> cc, bcc;
    std::string subject, body;
    std::optional<std::string> in_reply_to;
    if (question != std::string_view::npos) {
        // Fields are split at "&" before decoding, so an escaped "&" stays inside its value.
        // "Subject=Hi%20there" becomes the name "subject" and the value "Hi there"; a field
        // without "=" has an empty value, and unknown names are ignored. Repeated to, cc and bcc
        // fields add up, also to the recipients before the question mark, while the last subject,
        // body or in-reply-to wins.
        for (const auto field : core::unicode::split_view(link.substr(question + 1), '&')) {
            const auto equals = field.find('=');
            const std::string key = core::unicode::ascii_lower(field.substr(0, equals));
            const std::string value = equals == std::string_view::npos
                                          ? std::string()
                                          : core::percent_decode_or_keep(field.substr(equals + 1));
            auto append = [&](std::vector<core::Contact>& list) {
                for (auto& person : core::parse_mailto_recipients(value))
                    list.push_back(std::move(person));
            };
            if (key == "to")
                append(to);
            else if (key == "cc")
                append(cc);
            else if (key == "bcc")
                append(bcc);
            else if (key == "subject")
                subject = value;
            else if (key == "body")
                body = value;
            else if (key == "in-reply-to")
                in_reply_to = value;
        }
    }
    draft.to = std::move(to);
    draft.cc = std::move(cc);
    draft.bcc = std::move(bcc);
    draft.subject = std::move(subject);
    // The text goes in front, so what the draft already held stays below it.
    if (!body.empty())
        draft.body = text_to_html_divs(body) + draft.body;
    if (in_reply_to) {
        draft.inReplyTo = *in_reply_to;
        draft.references = {*in_reply_to};
    }
}

// Finds the message whose attachments are to be fetched. Sending again without a named message
// runs through the whole list and takes the last one from the user, which is the newest only if
// the list goes from old to new. The result may be null, and it points into the conversation,
// which must stay alive and unchanged while the pointer is used.
const store::ConversationMessage* forwarded_source(const store::Conversation& conversation,
                                                   store::ComposeKind kind,
                                                   const std::optional<std::string>& message_id)
{
    if (kind == store::ComposeKind::sendAgain && !message_id) {
        const store::ConversationMessage* newest = nullptr;
        for (const auto& m : conversation.messages)
            if (m.isFromMe)
                newest = &m;
        return newest;
    }
    return store::choose_source_message(conversation.messages, message_id);
}

// Written under a temporary name beside the file and renamed over it, so a draft being made from
// the file at the same time (a second forward of the message) never reads it half written. The
// temporary name is short: the file's own name may already take all a name can hold.
bool write_private_bytes(const fs::path& path, std::string_view bytes)
{
    // The temporary file lies in the target's own directory because rename can't move a file to
    // another file system.
    std::string temporary = (path.parent_path() / ".part-XXXXXX").string();
    const int fd = ::mkstemp(temporary.data()); // created 0600
    if (fd < 0)
        return false;
    bool ok = true;
    std::size_t written = 0;
    while (ok && written < bytes.size()) {
        // write may take fewer bytes than it was offered, so the loop moves on by the number
        // taken. An interrupted call is tried again; a result of zero counts as a failure, as the
        // loop would otherwise not get any further.
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            ok = false;
        else
            written += static_cast<std::size_t>(n);
    }
    // The contents are flushed before the rename, so the final name isn't given to bytes that may
    // not have reached the disk.
    ok = ok && ::fsync(fd) == 0;
    // close stands to the left of "&&" so that it runs after a failure too; otherwise the
    // descriptor would stay open. Its own error also stops the rename.
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(temporary.c_str(), path.c_str()) == 0;
    if (!ok)
        ::unlink(temporary.c_str());
    return ok;
}

} // namespace

// Works through the attachments one download at a time. Bytes already in memory, copies already on
// disk and fresh downloads all count towards the same limit, in list order, so an early large file
// can leave no room for a later one. The source is held by reference across the waits, so the
// caller has to keep it alive until this is done. Without an attachments directory or an engine it
// returns at once.
asio::awaitable<void> fetch_forwarded_attachments(const MailServices& mail,
                                                  const store::ConversationMessage& source,
                                                  ForwardDownloadLimits limits)
{
    const auto directory = mail.store->attachments_directory();
    if (!directory || !mail.engine)
        co_return;
    const auto given_up_at = std::chrono::steady_clock::now() + limits.total;
    // Bytes of the attachments the forward will carry; one that would take them past the bound
    // is left behind like a failed download.
    std::uint64_t carried = 0;
    for (const auto& attachment : source.attachments) {
        if (attachment.data) {
            carried += attachment.data->size();
            continue;
        }
        const fs::path file =
            store::attachment_copy_path(*directory, attachment.id, attachment.filename);
        std::error_code error;
        // A recorded path isn't enough, since the file may be gone, and a file with no matching
        // record isn't reused either. A copy that passes counts with its size on disk, or with
        // nothing if that can't be read, and isn't downloaded again.
        if (attachment.localPath && fs::path(*attachment.localPath) == file &&
            fs::exists(file, error)) {
            const auto size = fs::file_size(file, error);
            carried += error ? 0 : size;
            continue;
        }
        // Without a section there is nothing to ask the server for.
        if (!attachment.section)
            continue;
        // The first test guards the subtraction, which is unsigned and would wrap round if carried
        // had passed the limit. With a limit of 100 and 70 carried, a declared size of 31 is
        // skipped and one of 30 is tried. A declared size of zero or less decides nothing here;
        // the bytes themselves are measured after the download.
        if (carried >= limits.bytes ||
            (attachment.size > 0 &&
             static_cast<std::uint64_t>(attachment.size) > limits.bytes - carried))
            continue;
        // Once the time for all of them is up, the rest are left behind like failed downloads.
        const auto left = given_up_at - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero())
            break;
        using namespace asio::experimental::awaitable_operators;
        // Each download gets the smaller of its own limit and the time left. With the defaults,
        // once 45 of the 60 seconds are gone the next one gets 15 seconds, not 30.
        asio::steady_timer timer(co_await asio::this_coro::executor,
                                 std::min<std::chrono::steady_clock::duration>(limits.each, left));
        // The "||" operator waits for the first of the two to succeed and cancels the other. Index
        // 0 means the download came first; otherwise the time ran out, and the loop goes on to the
        // next attachment.
        auto outcome = co_await (
            sync::download_attachment(*mail.engine, source.message.id, *attachment.section) ||
            timer.async_wait(asio::use_awaitable));
        if (outcome.index() != 0)
            continue;
        auto& bytes = std::get<0>(outcome);
        // The real size is checked as well, because the declared one may be missing or wrong. The
        // subtraction can't wrap: carried was found to be below the limit above and hasn't changed
        // since.
        if (!bytes || bytes->size() > limits.bytes - carried)
            continue;
        // The steps depend on each other in this order: the outer directory, the attachment's own
        // directory, then the file. If one fails, the attachment is skipped and carried stays as
        // it was.
        if (!core::ensure_private_dir(*directory) ||
            !core::ensure_private_dir(file.parent_path()) || !write_private_bytes(file, *bytes))
            continue;
        carried += bytes->size();
        // The path of a copy the user saved stays recorded: it is the one shown in its folder.
        const bool saved_by_user =
            attachment.localPath &&
            fs::path(*attachment.localPath).parent_path() != file.parent_path();
        // Only the parent folders are compared, so an older record within the attachment's own
        // directory is replaced, while one in another folder stays. If recording the path fails,
        // the loop still goes on.
        if (!saved_by_user)
            (void)store::set_attachment_local_path(*mail.store, attachment.id, file.string());
    }
}

namespace {

// Reads a shared file no larger than the composer's limit; none when it can't be read.
std::optional<core::Bytes> read_shared_file(const fs::path& path)
{
    std::error_code error;
    // The size is checked before the buffer is made, so a file over the limit isn't read into
    // memory.
    const auto size = fs::file_size(path, error);
    if (error || size > max_attachment_bytes)
        return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    core::Bytes bytes(size);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size));
    // A file that shrank after it was measured reads short. It is refused, because the buffer
    // would otherwise end in zeros that were not in the file.
    if (static_cast<std::uint64_t>(in.gcount()) != size)
        return std::nullopt;
    return bytes;
}

// Moves the shared content out of the state's map, so a share id fills one draft: a second start
// with the same id finds nothing and changes nothing. The lock covers the lookup and the move
// only, and the slower file reading happens without it.
void apply_share(AppState& state, core::Draft& draft, const std::string& share_id)
{
    std::optional<SharedContent> shared;
    {
        std::lock_guard lock(state.shared_content_mutex);
        if (auto found = state.shared_content.find(share_id); found != state.shared_content.end()) {
            shared = std::move(found->second);
            state.shared_content.erase(found);
        }
    }
    if (!shared)
        return;
    if (!shared->subject.empty())
        draft.subject = shared->subject;
    if (!shared->text.empty())
        draft.body = text_to_html_divs(shared->text) + draft.body;
    for (const auto& file : shared->files) {
        const fs::path path(file.path);
        // A file that can't be read or is over the limit adds no attachment, and the others still
        // go in. Its staged copy is removed below all the same.
        if (auto bytes = read_shared_file(path)) {
            core::DraftAttachment attachment;
            attachment.id = platform::new_uuid_v4(platform::UuidLetters::Lower);
            attachment.filename =
                core::trim_blanks(file.name).empty() ? "Attachment" : std::string(file.name);
            attachment.mimeType = core::trim_blanks(file.mimeType).empty()
                                      ? "application/octet-stream"
                                      : std::string(file.mimeType);
            // The size has to be taken before the next line moves the bytes away.
            attachment.size = bytes->size();
            attachment.data = std::move(*bytes);
            draft.attachments.push_back(std::move(attachment));
        }
        // Shared files are temporary copies in the program's own staging folder; anything
        // outside it is never deleted, whatever the list names.
        if (is_inside_share_staging(state, path)) {
            std::error_code ignored;
            fs::remove(path, ignored);
        }
    }
}

} // namespace

// Builds the composer's form of a draft. The attachments go without their bytes; merge_draft_view
// finds them again by id when the view comes back. The initial field is worked out anew from the
// contents each time.
args::ComposeDraft compose_draft_view(const core::Draft& draft)
{
    args::ComposeDraft view;
    view.id = draft.id;
    view.accountId = draft.accountId;
    view.identityId = draft.identityId;
    view.to = draft.to;
    view.cc = draft.cc;
    view.bcc = draft.bcc;
    view.subject = draft.subject;
    view.body = draft.body;
    view.quotedHtml = draft.quotedHtml;
    for (const auto& attachment : draft.attachments) {
        auto shown = attachment;
        // Bytes in memory give the exact size. A draft loaded without bytes has none to measure,
        // so there the stored size stands.
        if (shown.data)
            shown.size = shown.data->size();
        shown.data.reset();
        view.attachments.push_back(std::move(shown));
    }
    view.replyThreadId = draft.replyThreadId;
    view.state = draft.state;
    view.sendAtMs = ms_of(draft.sendAt);
    view.remindIfNoReplyByMs = ms_of(draft.remindIfNoReplyBy);
    view.lastError = draft.lastError;
    view.isPlainText = draft.isPlainText;
    view.initialField = initial_field(draft);
    view.format = draft.format;
    view.markdownSource = draft.markdownSource;
    return view;
}

// Lays the composer's fields over the stored draft. What isn't assigned here, such as the reply
// thread, the state, the sending time and the last error, stays as stored, whatever the view says.
// Attachments come from the stored draft alone; the view decides which of them stay and in which
// order. Without a stored draft, a new one takes the view's id and has no attachments.
core::Draft merge_draft_view(std::optional<core::Draft> stored, const args::ComposeDraft& view,
                             const std::optional<std::vector<std::string>>& removed)
{
    core::Draft draft;
    if (stored) {
        draft = std::move(*stored);
    } else {
        draft.id = view.id;
        draft.accountId = view.accountId;
    }
    // A stored draft takes the view's account as well, so a save can move it to another account.
    draft.accountId = view.accountId;
    draft.identityId = view.identityId;
    draft.to = view.to;
    draft.cc = view.cc;
    draft.bcc = view.bcc;
    draft.subject = view.subject;
    draft.body = view.body;
    draft.quotedHtml = view.quotedHtml;
    draft.isPlainText = view.isPlainText;
    draft.format = view.format.value_or(core::DraftFormat::rich);
    draft.markdownSource = view.markdownSource;
    // A time outside the range representable_ms accepts clears the reminder, just as a missing one
    // does.
    draft.remindIfNoReplyBy = representable_ms(view.remindIfNoReplyByMs);
    // For a Markdown draft the source decides: the body from the view, assigned above, is replaced
    // with HTML made from the source, so the two can't drift apart.
    if (draft.format == core::DraftFormat::markdown)
        draft.body = core::markdown_to_html(draft.markdownSource.value_or(std::string()));

    // The attachments move into a map for lookup by id. The map sorts by id, so their stored order
    // is noted separately for the ones added at the end.
    std::vector<std::string> stored_order;
    std::map<std::string, core::DraftAttachment> by_id;
    for (auto& attachment : draft.attachments) {
        stored_order.push_back(attachment.id);
        by_id.emplace(attachment.id, std::move(attachment));
    }
    std::vector<core::DraftAttachment> kept;
    // An id that isn't stored is skipped, since the view has no bytes to offer for it. Each one
    // found leaves the map, so an id listed twice is kept once. The view can take a content id
    // away but can't set or change one.
    for (const auto& listed : view.attachments) {
        auto found = by_id.find(listed.id);
        if (found == by_id.end())
            continue;
        auto attachment = std::move(found->second);
        by_id.erase(found);
        if (!listed.contentId)
            attachment.contentId.reset();
        kept.push_back(std::move(attachment));
    }
    // Decides about stored attachments that the view doesn't list. With a, b and c stored and a
    // view listing c and a, the result is c, a, b, unless b is named as removed. If no list of
    // removed ids is given at all, the view's list is final and b is dropped.
    if (removed) {
        const std::set<std::string> gone(removed->begin(), removed->end());
        for (const auto& id : stored_order)
            if (auto found = by_id.find(id); found != by_id.end() && !gone.contains(id)) {
                kept.push_back(std::move(found->second));
                by_id.erase(found);
            }
    }
    draft.attachments = std::move(kept);
    return draft;
}

// Merges without writing anything, and the result's stored attachments come without their bytes. A
// draft that isn't stored is no error here: the merge then starts from the view. The load stands
// by itself, so a change made afterwards isn't seen; saving goes through edit_stored_draft for
// that reason.
store::StoreResult<core::Draft>
merge_compose_draft(const store::MailStore& store, const args::ComposeDraft& view,
                    const std::optional<std::vector<std::string>>& removed)
{
    // The bytes stay in their rows: a save only writes those of new attachments.
    auto stored = store::load_draft_without_bytes(store, view.id);
    if (!stored)
        return std::unexpected(std::move(stored.error()));
    return merge_draft_view(std::move(*stored), view, removed);
}

// Creates a draft and stores it before answering, because saving and attaching both look for a
// stored row. The account is settled first, as the identity depends on it, and the identity is
// needed to build the draft. The link and the share are laid over the finished draft just before
// it is stored.
BodyResult<args::ComposeDraft> compose_start(AppState& state, args::ComposeStartArgs request)
{
    auto mail = ready_mail_services(state);
    if (!mail)
        co_return std::unexpected(std::move(mail.error()));
    const auto& store = *(*mail)->store;
    auto accounts = store::all_accounts(store);
    if (!accounts)
        co_return std::unexpected(database_read_error(accounts.error()));

    std::optional<store::Conversation> conversation;
    if (request.threadId) {
        auto loaded = store::load_conversation(store, *request.threadId);
        if (!loaded)
            co_return std::unexpected(database_read_error(loaded.error()));
        conversation = std::move(*loaded);
    }

    std::optional<std::string> account_id;
    // A conversation with messages settles the account: that of the named message, or of the last
    // one if none is named or the id isn't found. The requested account counts only without such a
    // conversation, and the first account in the list is the last resort.
    if (conversation && !conversation->messages.empty()) {
        const store::ConversationMessage* chosen = &conversation->messages.back();
        if (request.messageId)
            for (const auto& m : conversation->messages)
                if (m.message.id == *request.messageId)
                    chosen = &m;
        account_id = chosen->message.accountID;
    } else if (request.accountId) {
        account_id = request.accountId;
    } else if (!accounts->empty()) {
        account_id = accounts->front().id;
    }
    if (!account_id)
        co_return std::unexpected(ApiError("Add an account to write a message."));

    auto identities = store::sending_identities(store, *account_id);
    if (!identities)
        co_return std::unexpected(database_read_error(identities.error()));
    if (identities->empty())
        co_return std::unexpected(ApiError("No sending address is set up for this account."));
    // The first identity serves if none is marked as default. The empty list was refused above, so
    // there is one to point to.
    const core::Identity* identity = &identities->front();
    for (const auto& candidate : *identities)
        if (candidate.isDefault) {
            identity = &candidate;
            break;
        }

    const auto kind = static_cast<store::ComposeKind>(request.kind);
    // The fetch has to finish before the draft is built, as the draft takes up the files it put on
    // disk. It reports no failure, so the draft is made with whatever arrived.
    if (conversation &&
        (kind == store::ComposeKind::forward || kind == store::ComposeKind::sendAgain))
        if (const auto* source = forwarded_source(*conversation, kind, request.messageId))
            co_await fetch_forwarded_attachments(**mail, *source);

    auto draft = store::new_reply_or_forward_draft(
        store, kind, conversation ? request.threadId : std::nullopt, request.messageId, *identity);
    if (!draft)
        co_return std::unexpected(database_read_error(draft.error()));
    if (request.mailto)
        apply_mailto(*draft, *request.mailto);
    // The share comes after the link, so its subject, if it has one, replaces the link's, and its
    // text ends up above the link's text.
    if (request.share)
        apply_share(state, *draft, *request.share);

    if (auto stored = store::upsert_draft(store, *draft); !stored)
        co_return std::unexpected(database_read_error(stored.error()));
    co_return compose_draft_view(*draft);
}

// Loads the draft without attachment bytes, which the view would drop anyway. A draft that isn't
// stored arrives as an empty optional and gets its own message, apart from a failed read.
BodyResult<args::ComposeDraft> compose_open(AppState& state, args::IdArgs request)
{
    auto mail = ready_mail_services(state);
    if (!mail)
        co_return std::unexpected(std::move(mail.error()));
    auto draft = store::load_draft_without_bytes(*(*mail)->store, request.id);
    if (!draft)
        co_return std::unexpected(database_read_error(draft.error()));
    if (!*draft)
        co_return std::unexpected(ApiError("This draft isn't here any more. It may have been "
                                           "sent or discarded on another device."));
    co_return compose_draft_view(**draft);
}

// Reads, checks, changes and writes a draft in one write transaction, so the change applies to the
// row as it stands at that moment and not to an older copy. A missing draft gives gone, and one
// whose state isn't in the given list gives not_editing; in both cases the change isn't called and
// nothing is written.
store::StoreResult<DraftEdit> edit_stored_draft(const store::MailStore& store, std::string_view id,
                                                const std::function<void(core::Draft&)>& change,
                                                std::initializer_list<core::DraftState> states)
{
    return store.write_transaction([&](platform::Connection& db) -> store::StoreResult<DraftEdit> {
        auto stored = store::select_draft(db, id);
        if (!stored)
            return std::unexpected(stored.error());
        if (!*stored)
            return DraftEdit::gone;
        if (std::ranges::find(states, (*stored)->state) == states.end())
            return DraftEdit::not_editing;
        change(**stored);
        // The row and its JSON payload are both made from the same stamped draft, so they agree
        // with each other.
        const core::Draft stamped = store::stamp_draft_for_storage(std::move(**stored));
        if (auto written = store::write_draft_row(db, stamped, store::draft_payload_json(stamped));
            !written)
            return std::unexpected(written.error());
        return DraftEdit::written;
    });
}

BodyResult<void> compose_save(AppState& state, args::SaveDraftArgs request)
{
    auto mail = ready_mail_services(state);
    if (!mail)
        co_return std::unexpected(std::move(mail.error()));
    // A file another window adds meanwhile is seen and kept.
    auto saved = edit_stored_draft(*(*mail)->store, request.draft.id, [&](core::Draft& draft) {
        // Merging inside the transaction sets the view against the current row; a merge made
        // beforehand could write back an outdated list of attachments.
        draft = merge_draft_view(std::move(draft), request.draft, request.removedAttachmentIds);
    });
    if (!saved)
        co_return std::unexpected(database_read_error(saved.error()));
    // A draft that was queued meanwhile keeps what was queued; one that is gone is said to be
    // gone, so the composer keeps the text instead of taking it for saved.
    if (*saved == DraftEdit::gone)
        co_return std::unexpected(ApiError(std::string(draft_gone_sentence)));
    // The server copy is started only after a real write, so a draft that is no longer being
    // edited isn't sent to the drafts folder from here.
    if (*saved == DraftEdit::written && request.mirror && (*mail)->engine)
        start_server_copy((*mail)->engine, request.draft.id);
    co_return std::expected<void, ApiError>{};
}

BodyResult<args::DraftAttachmentView> compose_attach(AppState& state, args::AttachArgs request)
{
    auto mail = ready_mail_services(state);
    if (!mail)
        co_return std::unexpected(std::move(mail.error()));
    // Base64 grows by four thirds: a text this long can't be under the limit.
    if (request.dataBase64.size() / 4 * 3 > max_attachment_bytes + 3)
        co_return std::unexpected(ApiError(std::string(too_large_sentence)));
    auto bytes = decode_base64(request.dataBase64);
    if (!bytes)
        co_return std::unexpected(ApiError("This file couldn't be read."));
    // This is the exact check. The estimate above counts padding as data, which is at most two
    // bytes too many, and its allowance of three lets a file of exactly the limit get this far.
    if (bytes->size() > max_attachment_bytes)
        co_return std::unexpected(ApiError(std::string(too_large_sentence)));
    // clear alone may keep the memory; shrink_to_fit asks for it to be given back before the
    // database work starts.
    request.dataBase64.clear();
    request.dataBase64.shrink_to_fit();

    constexpr std::string_view on_its_way =
        "This message is already on its way, so the file wasn't added.";
    core::DraftAttachment attachment;
    attachment.id = platform::new_uuid_v4(platform::UuidLetters::Lower);
    attachment.filename =
        core::trim_blanks(request.filename).empty() ? "Attachment" : request.filename;
    attachment.mimeType =
        core::trim_blanks(request.mimeType).empty() ? "application/octet-stream" : request.mimeType;
    // The content id lets the message's HTML refer to the file as "cid:". The new UUID keeps two
    // inline files of the same name apart.
    if (request.inline_)
        attachment.contentId = platform::new_uuid_v4(platform::UuidLetters::Lower) + "@wrenhollow";
    attachment.size = bytes->size();

    // The bytes move into the draft that is written: a file near the limit is held once.
    auto added = edit_stored_draft(*(*mail)->store, request.draftId, [&](core::Draft& draft) {
        // The draft gets a copy that has no data yet, and the bytes are moved into that copy. The
        // outer attachment therefore stays without bytes and can be returned as the answer.
        draft.attachments.push_back(attachment);
        draft.attachments.back().data = std::move(*bytes);
    });
    if (!added)
        co_return std::unexpected(database_read_error(added.error()));
    if (*added == DraftEdit::gone)
        co_return std::unexpected(ApiError(std::string(draft_gone_sentence)));
    if (*added == DraftEdit::not_editing)
        co_return std::unexpected(ApiError(std::string(on_its_way)));
    co_return attachment;
}

WH_COMMAND_BODY(compose_start);
WH_COMMAND_BODY(compose_open);
WH_COMMAND_BODY(compose_save);
WH_COMMAND_BODY(compose_attach);

} // namespace wh::api
