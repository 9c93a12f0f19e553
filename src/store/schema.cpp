/*
 * Creates the database schema, or tops up a file that already has the current version with indexes
 * and tables added since. migrate_schema picks the path from SQLite's user_version: a newer file
 * is refused, a current one gets the additions, and any other goes through creation in one
 * immediate transaction. Creation runs the table script, the additions, the starter templates and
 * the version number in that order, so a file carries the current number only once everything
 * before it is in place. The remaining functions are small schema queries, some of them used by
 * these steps.
 */
#include "store/schema.hpp"

#include "core/records_json.hpp"
#include "store/statements.hpp"

#include <algorithm>

namespace wh::store {

namespace {

using platform::Connection;

// The tables as a new file first gets them. message.seq is SQLite's rowid and ties a message to
// its messageSearch entry. That index keeps no copy of the texts, so its triggers hand over the
// old values: terms can be removed only by naming exactly what was indexed. categoryExclusion_kept
// takes excluded ids out of userCategoryIDs after an update. Both sides are wrapped in commas, so
// an excluded 'a' is found in ',a,ab,' but not in ',ab,'. Its own update leaves no excluded id
// behind, so its condition no longer holds.
constexpr std::string_view script = R"SQL(
CREATE TABLE account (
    id TEXT NOT NULL PRIMARY KEY,
    name TEXT NOT NULL,
    address TEXT NOT NULL,
    colorIndex INTEGER NOT NULL,
    configuration TEXT NOT NULL,
    createdAt INTEGER NOT NULL,
    color TEXT
);
CREATE TABLE folder (
    id TEXT NOT NULL PRIMARY KEY,
    accountID TEXT NOT NULL REFERENCES account(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    role TEXT NOT NULL,
    uidValidity INTEGER NOT NULL DEFAULT 0,
    highestUID INTEGER NOT NULL DEFAULT 0,
    lastSyncedAt INTEGER,
    historyComplete BOOLEAN NOT NULL DEFAULT 0,
    backfillBelowUID INTEGER,
    olderOnServer BOOLEAN NOT NULL DEFAULT 1
);
CREATE INDEX index_folder_on_accountID ON folder(accountID);
CREATE TABLE message (
    seq INTEGER PRIMARY KEY,
    id TEXT NOT NULL UNIQUE,
    accountID TEXT NOT NULL REFERENCES account(id) ON DELETE CASCADE,
    folderID TEXT NOT NULL REFERENCES folder(id) ON DELETE CASCADE,
    uid INTEGER NOT NULL,
    messageID TEXT,
    inReplyTo TEXT,
    referenceIDs TEXT NOT NULL DEFAULT '',
    threadID TEXT NOT NULL,
    subject TEXT NOT NULL,
    fromName TEXT NOT NULL,
    fromAddress TEXT NOT NULL,
    "to" TEXT NOT NULL,
    cc TEXT NOT NULL,
    date INTEGER NOT NULL,
    isSeen BOOLEAN NOT NULL,
    isFlagged BOOLEAN NOT NULL,
    isAnswered BOOLEAN NOT NULL,
    hasPendingFlags BOOLEAN NOT NULL DEFAULT 0,
    snippet TEXT NOT NULL DEFAULT '',
    hasAttachments BOOLEAN NOT NULL,
    isBodyLoaded BOOLEAN NOT NULL DEFAULT 0,
    size INTEGER,
    isBulk BOOLEAN NOT NULL DEFAULT 0,
    authentication TEXT,
    categoryID TEXT NOT NULL,
    senderText TEXT NOT NULL,
    recipientsText TEXT NOT NULL,
    attachmentNames TEXT NOT NULL DEFAULT '',
    pendingAction TEXT,
    pendingSince INTEGER,
    movedToFolder TEXT,
    movedToUID INTEGER,
    replyTo TEXT,
    unsubscribe TEXT,
    listID TEXT,
    signInCode TEXT,
    magicLink TEXT,
    inviteResponse TEXT,
    userCategoryIDs TEXT NOT NULL DEFAULT '',
    needsReply BOOLEAN NOT NULL DEFAULT 0,
    urgency INTEGER NOT NULL DEFAULT 0,
    isPhishing BOOLEAN NOT NULL DEFAULT 0,
    phishingReasons TEXT,
    isSpam BOOLEAN NOT NULL DEFAULT 0,
    isColdOutreach BOOLEAN NOT NULL DEFAULT 0,
    hasDeadline BOOLEAN NOT NULL DEFAULT 0,
    isMeeting BOOLEAN NOT NULL DEFAULT 0,
    decisionSource TEXT,
    decidedAt INTEGER,
    bodyIncomplete BOOLEAN NOT NULL DEFAULT 0,
    phishingImpersonating TEXT,
    inviteReplyDraftID TEXT,
    inviteReplyStatus TEXT,
    checkedBy TEXT,
    expectsReply BOOLEAN,
    expectsReplySource TEXT,
    isAutoReply BOOLEAN NOT NULL DEFAULT 0,
    repliedAt INTEGER,
    hasVector BOOLEAN NOT NULL DEFAULT 0,
    -- The long texts last: SQLite steps through a row's overflow pages to reach any column
    -- stored after them, and most reads want every column but these.
    calendarICS TEXT,
    attachmentText TEXT NOT NULL DEFAULT '',
    bodyText TEXT,
    bodyHTML TEXT,
    UNIQUE (folderID, uid)
);
CREATE INDEX message_account_date ON message(accountID, date);
CREATE INDEX message_folder_date ON message(folderID, date, seq, threadID, pendingAction);
CREATE INDEX message_messageID ON message(messageID);
CREATE INDEX message_pending ON message(accountID, pendingAction);
CREATE INDEX message_undecided ON message(date) WHERE decidedAt IS NULL AND isBodyLoaded = 1;
CREATE INDEX message_bodyLoaded ON message(date) WHERE isBodyLoaded = 1;
CREATE INDEX message_unseen ON message(threadID, folderID, pendingAction, accountID, categoryID,
    userCategoryIDs) WHERE isSeen = 0;
CREATE INDEX message_expectsReply ON message(threadID, date) WHERE expectsReply = 1;
CREATE INDEX message_needsVector ON message(date) WHERE isBodyLoaded = 1 AND hasVector = 0;
CREATE INDEX message_date ON message(date, seq, folderID, threadID, pendingAction, accountID,
    categoryID, userCategoryIDs);
CREATE TABLE messageReference (
    messageRowID TEXT NOT NULL REFERENCES message(id) ON DELETE CASCADE,
    referenceID TEXT NOT NULL,
    PRIMARY KEY (referenceID, messageRowID)
);
CREATE INDEX messageReference_message ON messageReference(messageRowID);
CREATE TABLE attachment (
    id TEXT NOT NULL PRIMARY KEY,
    messageRowID TEXT NOT NULL REFERENCES message(id) ON DELETE CASCADE,
    filename TEXT NOT NULL,
    mimeType TEXT NOT NULL,
    size INTEGER NOT NULL,
    contentID TEXT,
    isInline BOOLEAN NOT NULL,
    data BLOB,
    section TEXT,
    localPath TEXT,
    ocrText TEXT,
    ocrDone BOOLEAN NOT NULL DEFAULT 0
);
CREATE VIRTUAL TABLE messageSearch USING fts5(
    subject, senderText, recipientsText, bodyText, attachmentNames, attachmentText,
    content='message', content_rowid='seq', tokenize='unicode61'
);
CREATE TRIGGER __messageSearch_ad AFTER DELETE ON message BEGIN
    INSERT INTO messageSearch(messageSearch, rowid, subject, senderText, recipientsText,
                              bodyText, attachmentNames, attachmentText)
    VALUES ('delete', old.seq, old.subject, old.senderText, old.recipientsText, old.bodyText,
            old.attachmentNames, old.attachmentText);
END;
CREATE TRIGGER __messageSearch_au AFTER UPDATE OF subject, senderText, recipientsText, bodyText,
        attachmentNames, attachmentText ON message BEGIN
    INSERT INTO messageSearch(messageSearch, rowid, subject, senderText, recipientsText,
                              bodyText, attachmentNames, attachmentText)
    VALUES ('delete', old.seq, old.subject, old.senderText, old.recipientsText, old.bodyText,
            old.attachmentNames, old.attachmentText);
    INSERT INTO messageSearch(rowid, subject, senderText, recipientsText, bodyText,
                              attachmentNames, attachmentText)
    VALUES (new.seq, new.subject, new.senderText, new.recipientsText, new.bodyText,
            new.attachmentNames, new.attachmentText);
END;
CREATE TABLE threadState (
    threadID TEXT NOT NULL PRIMARY KEY,
    snoozedUntil INTEGER,
    resurfacedAt INTEGER,
    muted BOOLEAN NOT NULL DEFAULT 0,
    pinnedAt INTEGER
);
CREATE TABLE blockedSender (
    address TEXT NOT NULL PRIMARY KEY,
    createdAt INTEGER NOT NULL
);
CREATE TABLE identity (
    id TEXT NOT NULL PRIMARY KEY,
    accountID TEXT NOT NULL REFERENCES account(id) ON DELETE CASCADE,
    payload TEXT NOT NULL
);
CREATE INDEX index_identity_on_accountID ON identity(accountID);
CREATE TABLE draft (
    id TEXT NOT NULL PRIMARY KEY,
    accountID TEXT NOT NULL REFERENCES account(id) ON DELETE CASCADE,
    state TEXT NOT NULL,
    sendAt INTEGER,
    updatedAt INTEGER NOT NULL,
    payload TEXT NOT NULL
);
CREATE INDEX index_draft_on_accountID ON draft(accountID);
CREATE INDEX draft_outbox ON draft(state, sendAt);
CREATE TABLE mailTemplate (
    id TEXT NOT NULL PRIMARY KEY,
    payload TEXT NOT NULL
);
CREATE TABLE replyReminder (
    messageID TEXT NOT NULL PRIMARY KEY,
    accountID TEXT NOT NULL REFERENCES account(id) ON DELETE CASCADE,
    subject TEXT NOT NULL,
    sentAt INTEGER NOT NULL,
    dueAt INTEGER NOT NULL,
    fired BOOLEAN NOT NULL DEFAULT 0,
    automatic BOOLEAN NOT NULL DEFAULT 0
);
CREATE TABLE mailRule (
    id TEXT NOT NULL PRIMARY KEY,
    sortOrder INTEGER NOT NULL,
    payload TEXT NOT NULL
);
CREATE TABLE userCategory (
    id TEXT NOT NULL PRIMARY KEY,
    payload TEXT NOT NULL
);
CREATE TABLE subscriptionState (
    "key" TEXT NOT NULL PRIMARY KEY,
    unsubscribedAt INTEGER NOT NULL,
    method TEXT NOT NULL
);
CREATE TABLE correction (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    messageRowID TEXT NOT NULL,
    address TEXT NOT NULL,
    field TEXT NOT NULL,
    value TEXT NOT NULL,
    createdAt INTEGER NOT NULL
);
CREATE TABLE senderOverride (
    address TEXT NOT NULL PRIMARY KEY,
    categoryID TEXT NOT NULL,
    updatedAt INTEGER NOT NULL
);
CREATE TABLE threadInsights (
    threadID TEXT NOT NULL PRIMARY KEY,
    basisMessageID TEXT NOT NULL,
    payload TEXT NOT NULL,
    createdAt INTEGER NOT NULL
);
CREATE TABLE messageVector (
    messageRowID TEXT NOT NULL PRIMARY KEY REFERENCES message(id) ON DELETE CASCADE,
    vector BLOB NOT NULL
);
CREATE TABLE threadAlias (
    threadID TEXT NOT NULL PRIMARY KEY,
    canonicalID TEXT NOT NULL
);
CREATE INDEX index_threadAlias_on_canonicalID ON threadAlias(canonicalID);
CREATE TABLE draftAttachment (
    draftID TEXT NOT NULL REFERENCES draft(id) ON DELETE CASCADE,
    id TEXT NOT NULL,
    data BLOB NOT NULL,
    PRIMARY KEY (draftID, id)
);
CREATE TABLE serverSearchHit (
    "query" TEXT NOT NULL,
    messageRowID TEXT NOT NULL REFERENCES message(id) ON DELETE CASCADE,
    foundAt INTEGER NOT NULL,
    PRIMARY KEY ("query", messageRowID)
);
CREATE INDEX serverSearchHit_message ON serverSearchHit(messageRowID);
CREATE TABLE detectedItem (
    id TEXT NOT NULL PRIMARY KEY,
    kind TEXT NOT NULL,
    startsAt INTEGER,
    endsAt INTEGER,
    accountID TEXT NOT NULL,
    messageID TEXT NOT NULL,
    threadID TEXT NOT NULL,
    sourceDate INTEGER NOT NULL,
    origin TEXT NOT NULL,
    cancelled BOOLEAN NOT NULL DEFAULT 0,
    payload TEXT NOT NULL,
    updatedAt INTEGER NOT NULL,
    dismissedAt INTEGER
);
CREATE INDEX detectedItem_start ON detectedItem(startsAt);
CREATE TABLE detectedItemSource (
    itemID TEXT NOT NULL REFERENCES detectedItem(id) ON DELETE CASCADE,
    accountID TEXT NOT NULL,
    messageID TEXT NOT NULL,
    PRIMARY KEY (itemID, accountID, messageID)
);
CREATE INDEX detectedItemSource_message ON detectedItemSource(accountID, messageID);
CREATE TABLE detection (
    accountID TEXT NOT NULL,
    messageID TEXT NOT NULL,
    version INTEGER NOT NULL,
    needsModel BOOLEAN NOT NULL DEFAULT 0,
    detectedAt INTEGER NOT NULL,
    PRIMARY KEY (accountID, messageID)
);
CREATE TABLE addedToCalendar (
    "key" TEXT NOT NULL PRIMARY KEY,
    destination TEXT NOT NULL,
    title TEXT NOT NULL,
    startsAt INTEGER NOT NULL,
    calendarItemID TEXT,
    addedAt INTEGER NOT NULL
);
CREATE INDEX addedToCalendar_start ON addedToCalendar(startsAt);
CREATE TABLE categoryExclusion (
    threadID TEXT NOT NULL,
    categoryID TEXT NOT NULL,
    createdAt INTEGER NOT NULL,
    PRIMARY KEY (threadID, categoryID)
);
CREATE INDEX index_categoryExclusion_on_categoryID ON categoryExclusion(categoryID);
CREATE TRIGGER categoryExclusion_kept AFTER UPDATE OF userCategoryIDs ON message
WHEN EXISTS (
    SELECT 1 FROM categoryExclusion
    WHERE threadID = NEW.threadID
      AND instr(',' || NEW.userCategoryIDs || ',', ',' || categoryID || ',') > 0
)
BEGIN
    UPDATE message SET userCategoryIDs = coalesce((
        SELECT group_concat(value, ',') FROM (
            SELECT piece.value AS value
            FROM json_each('["' || replace(replace(replace(NEW.userCategoryIDs, '\', '\\'),
                                                   '"', '\"'), ',', '","') || '"]') AS piece
            WHERE NOT EXISTS (
                SELECT 1 FROM categoryExclusion
                WHERE threadID = NEW.threadID AND categoryID = piece.value
            )
            ORDER BY piece.key
        )
    ), '')
    WHERE id = NEW.id;
END;
CREATE TRIGGER categoryExclusion_merged AFTER INSERT ON threadAlias BEGIN
    UPDATE OR IGNORE categoryExclusion SET threadID = NEW.canonicalID WHERE threadID = NEW.threadID;
    DELETE FROM categoryExclusion WHERE threadID = NEW.threadID;
END;
CREATE TRIGGER categoryExclusion_deleted AFTER DELETE ON userCategory BEGIN
    DELETE FROM categoryExclusion WHERE categoryID = OLD.id;
END;
)SQL";

// Indexes added after databases of this version were first made: every open creates the ones
// a database lacks, so an older file gains them without a migration. They change no result.
// The thread's and the attachments' indexes hold every column a list or a conversation reads
// of them, and take the place of the plain ones on the same leading column.
constexpr std::string_view added_indexes = R"SQL(
CREATE INDEX IF NOT EXISTS message_flagged ON message(date, seq, folderID, threadID, pendingAction)
    WHERE isFlagged = 1;
CREATE INDEX IF NOT EXISTS message_threadRows ON message(threadID, pendingAction, seq, id,
    accountID, folderID, messageID, subject, fromName, fromAddress, "to", date, isSeen, isFlagged,
    hasAttachments, snippet, isBodyLoaded, categoryID, signInCode, userCategoryIDs, isPhishing,
    expectsReply, isAutoReply, repliedAt);
DROP INDEX IF EXISTS message_thread;
CREATE INDEX IF NOT EXISTS attachment_rows ON attachment(messageRowID, id, filename, mimeType,
    size, contentID, isInline, section, localPath);
DROP INDEX IF EXISTS index_attachment_on_messageRowID;
-- Filing a message writes its search entry in a statement of its own (see ingest): a trigger
-- on the insert made SQLite open a statement journal and the full-text index flush its pending
-- terms for every message, which halved the speed of filing mail.
DROP TRIGGER IF EXISTS __messageSearch_ai;
CREATE INDEX IF NOT EXISTS message_awaitingReply ON message(folderID, date, seq, threadID,
    pendingAction) WHERE expectsReply = 1 AND repliedAt IS NULL;
CREATE INDEX IF NOT EXISTS message_needsReply ON message(date) WHERE needsReply = 1;
DROP INDEX IF EXISTS message_subscription;
CREATE INDEX IF NOT EXISTS message_subscriptionKey
    ON message(COALESCE(NULLIF(listID, '') || ' ' || lower(substr(fromAddress,
    instr(fromAddress, '@') + 1)), lower(fromAddress)));
-- A conversation's detected items are looked up by their messages' ids alone (the accounts
-- are sorted out after): without this the lookup read every detected item there is.
CREATE INDEX IF NOT EXISTS detectedItemSource_messageID ON detectedItemSource(messageID);
-- The few messages whose invitation answer went out in a draft, found by that draft whenever
-- the outbox changes or a send ends: each look-up read the whole message table, in a write
-- transaction that held every other writer back meanwhile.
CREATE INDEX IF NOT EXISTS message_inviteReplyDraft ON message(inviteReplyDraftID)
    WHERE inviteReplyDraftID IS NOT NULL;
-- Contact suggestions count each sender's ordinary mail per address and name, reading only
-- this index instead of every message row.
CREATE INDEX IF NOT EXISTS message_correspondents ON message(fromAddress, fromName, date,
    folderID, isBulk, isSpam, isPhishing) WHERE isBulk = 0 AND isSpam = 0 AND isPhishing = 0;
DROP INDEX IF EXISTS message_unsubscribe;
CREATE INDEX IF NOT EXISTS message_unsubscribeByKey ON message(
    COALESCE(NULLIF(listID, '') || ' ' || lower(substr(fromAddress,
    instr(fromAddress, '@') + 1)), lower(fromAddress)), date, accountID, fromName, fromAddress,
    unsubscribe, listID) WHERE unsubscribe IS NOT NULL AND pendingAction IS NULL;
-- An undo names the rows it changed by their ids. A folder numbered anew moves the rows the user
-- may still undo to local ids, and hands their old ids to other messages: the old id leads to
-- the row's new one for as long as that row is there.
CREATE TABLE IF NOT EXISTS messageRenamed (
    oldID TEXT NOT NULL PRIMARY KEY,
    newID TEXT NOT NULL REFERENCES message(id) ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE INDEX IF NOT EXISTS messageRenamed_newID ON messageRenamed(newID);
-- A user's correction names its message by row id. It leaves with its message however that
-- goes (expunged on the server, deleted here, its folder or account removed), in the same
-- statement, so the table stays as small as the mail it speaks of and no later message that
-- comes to the same id takes over a correction that was never made for it.
CREATE INDEX IF NOT EXISTS correction_message ON correction(messageRowID);
-- The local placeholders by Message-ID: filing the server's copy of a message looks for the
-- ones it replaces, which by the plain Message-ID index read every stored copy first, so that a
-- mailer giving all its mail one Message-ID made each new message read all the earlier ones.
CREATE INDEX IF NOT EXISTS message_placeholder ON message(messageID) WHERE uid < 0;
-- The stored copies of a message with their bodies, by Message-ID and date: a message filed
-- again in another folder takes its body from one. Rows gain an entry only when their body is
-- stored, not when they are filed; and a mailer giving all its mail one Message-ID still leaves
-- the look-up a few rows to read.
CREATE INDEX IF NOT EXISTS message_bodyByMessageID ON message(messageID, date)
    WHERE isBodyLoaded = 1;
CREATE TRIGGER IF NOT EXISTS correction_messageGone AFTER DELETE ON message BEGIN
    DELETE FROM correction WHERE messageRowID = OLD.id;
END;
-- New inbox mail that the rules or the new-mail announcement have yet to see, kept until they
-- did: a synchronisation cut short (or the program ending) after the mail was stored finds it
-- new no more. Rows follow their message, and leave with it.
CREATE TABLE IF NOT EXISTS newMailWaiting (
    messageRowID TEXT NOT NULL PRIMARY KEY
        REFERENCES message(id) ON DELETE CASCADE ON UPDATE CASCADE,
    forRules INTEGER NOT NULL DEFAULT 0,
    forAnnouncement INTEGER NOT NULL DEFAULT 0
);
-- What a folder the server numbered anew still has to hand on until a synchronisation of it
-- went through: the user's changes waiting to go back on their messages, and how the mail it
-- held is known again. Written with the reset that emptied the folder, so no restart loses them.
CREATE TABLE IF NOT EXISTS renumberedChange (
    folderID TEXT NOT NULL REFERENCES folder(id) ON DELETE CASCADE,
    messageID TEXT NOT NULL,
    date INTEGER NOT NULL,
    size INTEGER,
    fromAddress TEXT NOT NULL,
    subject TEXT NOT NULL,
    pendingAction TEXT,
    pendingSince INTEGER,
    hasPendingFlags INTEGER NOT NULL,
    isSeen INTEGER NOT NULL,
    isFlagged INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS renumberedChange_folder ON renumberedChange(folderID);
CREATE TABLE IF NOT EXISTS renumberedMail (
    folderID TEXT NOT NULL REFERENCES folder(id) ON DELETE CASCADE,
    mailKey TEXT NOT NULL,
    PRIMARY KEY (folderID, mailKey)
);
)SQL";

// A file made while a subscription was keyed by its List-Id alone (the index of that key is
// still there) keeps the lists the user left: each record is copied to the keys the list's
// mail has now. The old records stay; nothing reads them any more.
constexpr const char* rekeyed_subscription_states = R"SQL(
INSERT OR IGNORE INTO subscriptionState ("key", unsubscribedAt, method)
    SELECT DISTINCT message.listID || ' ' || lower(substr(message.fromAddress,
        instr(message.fromAddress, '@') + 1)), subscriptionState.unsubscribedAt,
        subscriptionState.method
    FROM subscriptionState JOIN message ON message.listID = subscriptionState."key"
    WHERE message.unsubscribe IS NOT NULL AND message.listID <> '';
)SQL";

// Sorted because create_added_indexes searches the result with std::binary_search. SQLite's
// default text order compares bytes, as std::string does, so the two agree. The list also includes
// the indexes SQLite makes by itself for primary keys and UNIQUE constraints.
std::expected<std::vector<std::string>, StoreError> index_names(Connection& db)
{
    return query_column<std::string>(
        db, "SELECT name FROM sqlite_master WHERE type = 'index' ORDER BY name");
}

// A file whose statistics were gathered before an index existed would have SQLite weigh that
// index by guesses against the others' counted figures; each index made here is described at
// once where the others are.
std::expected<void, StoreError> create_added_indexes(Connection& db)
{
    // Taken before anything changes: the names show whether the file still uses the old
    // subscription key, and later which indexes are new.
    auto before = index_names(db);
    if (!before)
        return std::unexpected(before.error());
    // The old index serves as the marker of an old file. The batch further down drops it, so once
    // that has gone through, later opens skip the copying.
    const bool keyed_by_list_id =
        std::binary_search(before->begin(), before->end(), std::string("message_subscription"));
    if (keyed_by_list_id) {
        if (auto rekeyed = db.execute_batch(rekeyed_subscription_states); !rekeyed)
            return std::unexpected(StoreError(rekeyed.error()));
    }
    // Runs on every open of a current file, so each statement in the batch is written with IF
    // EXISTS or IF NOT EXISTS and a second run changes nothing. A statement added there has to
    // keep to this. For a current file no transaction is begun here, and a batch that stopped
    // halfway is completed by the next open.
    if (auto created = db.execute_batch(added_indexes); !created)
        return std::unexpected(StoreError(created.error()));
    // Read again rather than derived from the script, so it also has the automatic indexes of
    // tables the batch has just created.
    auto after = index_names(db);
    if (!after)
        return std::unexpected(after.error());
    auto described = has_statistics(db);
    if (!described)
        return std::unexpected(described.error());
    // Without gathered statistics there is nothing for the new indexes to be out of step with.
    // Running ANALYZE now would create the statistics table with figures for the new indexes
    // alone, the very imbalance this step is meant to avoid.
    if (!*described)
        return {};
    for (const auto& name : *after) {
        // What was there before keeps its figures. With a, c before and a, b, c after, just b is
        // analysed; on an ordinary open the two lists are equal and the loop does nothing.
        if (std::binary_search(before->begin(), before->end(), name))
            continue;
        // ANALYZE takes no bound parameter, so the name goes into the statement itself, in double
        // quotes to be read as an identifier. Giving it an index name limits the work to that
        // index instead of the whole database.
        if (auto analysed = db.execute_batch("ANALYZE \"" + name + "\""); !analysed)
            return std::unexpected(StoreError(analysed.error()));
    }
    return {};
}

// SQLite reports 0 for a file whose version was never set, so a brand-new database takes the
// creation path as long as schema_version is not 0.
std::expected<std::int64_t, StoreError> read_user_version(Connection& db)
{
    auto version = db.query_value<std::int64_t>("PRAGMA user_version");
    if (!version)
        return std::unexpected(StoreError(version.error()));
    return *version;
}

// The creation transaction after "BEGIN IMMEDIATE": steps that must all land or none.
std::expected<void, StoreError> create_inside_transaction(Connection& db)
{
    // Read a second time because the number migrate_schema saw was read before the write lock was
    // held. From here on no other connection can change it until this transaction ends.
    auto version = read_user_version(db);
    if (!version)
        return std::unexpected(version.error());
    // Checked again as well: a newer program may have raised the version between the first read
    // and the lock.
    if (*version > schema_version)
        return std::unexpected(StoreError::newer_version());
    // Another opener may have finished the creation while we waited for the lock.
    if (*version != schema_version) {
        // The script uses plain CREATE statements, which fail when the object exists. It therefore
        // fits only a file without these tables; on any other the error comes back and the caller
        // rolls everything back.
        if (auto created = db.execute_batch(script); !created)
            return std::unexpected(StoreError(created.error()));
        // A new file needs this step too. The script has no index for reading a conversation's
        // rows or a message's attachments, and tables such as messageRenamed, newMailWaiting and
        // renumberedMail are created by the added batch alone.
        if (auto added = create_added_indexes(db); !added)
            return added;
        // Part of creation and not of later opens, so a user who deletes every starter template
        // does not find them back the next time the file is opened.
        if (auto seeded = seed_starter_templates(db); !seeded)
            return seeded;
    }
    // The version number lives in the database header and is covered by the transaction, so a
    // rollback takes it back together with the tables. When another opener has already finished,
    // this writes the number that is there.
    if (auto set = set_schema_version(db); !set)
        return set;
    // A COMMIT can fail and leave the transaction open, for example while another connection is
    // still reading. The error goes to migrate_schema, which then ends the transaction.
    if (auto committed = db.execute_batch("COMMIT"); !committed)
        return std::unexpected(StoreError(committed.error()));
    return {};
}

} // namespace

// Gives code outside this file a view of the script. The view is built from a constant, so it is
// ready before any dynamic initialisation and its text lives as long as the program.
const std::string_view schema_script = script;
// Queries on the subscription indexes in this script have to repeat the key expression exactly, as
// SQLite uses an expression index only for the same expression. For a message without a list id
// the key is the lowercased sender address, because NULLIF turns an empty id into NULL and
// COALESCE then falls through.
const std::string_view added_indexes_script = added_indexes;

// Builds the templates a new database starts with. Their ids are fixed texts and have to differ
// from one another, since each becomes a primary key in mailTemplate. The parts in square brackets
// are ordinary text for the writer to replace; nothing here fills them in.
std::vector<core::MailTemplate> starter_templates()
{
    return {
        core::new_mail_template("starter-got-it", "Got it, will reply soon", "",
                                "<div>Thanks for your message. I'll look into it and get back "
                                "to you by [day].</div>"),
        core::new_mail_template(
            "starter-follow-up", "Meeting follow-up", "Follow-up: [meeting]",
            "<div>Thanks for your time today. A quick summary:</div><div><br></div><div>\u2022 "
            "[What we agreed]</div><div>\u2022 [Who does what, by when]</div><div><br></div>"
            "<div>Let me know if I missed anything.</div>"),
        core::new_mail_template("starter-away", "Away from email", "Away until [date]",
                                "<div>I'm away until [date], with little access to email. For "
                                "anything urgent, please write to [name] at [address].</div>"),
        core::new_mail_template("starter-introduction", "Introduction",
                                "Introduction: [name] and [name]",
                                "<div>I'd like to introduce you to [name], who [why they should "
                                "talk]. I'll let you two take it from here.</div>"),
        core::new_mail_template("starter-reminder", "Gentle reminder", "",
                                "<div>Just checking in on my message below. Could you let me "
                                "know by [day]?</div>"),
    };
}

// Call this on a connection with no transaction open: the creation path issues its own BEGIN
// IMMEDIATE, and SQLite does not nest transactions. Success means the file has the current version
// and the added indexes.
std::expected<void, StoreError> migrate_schema(Connection& db)
{
    auto version = read_user_version(db);
    if (!version)
        return std::unexpected(version.error());
    // Refused before anything is written, so a file made by a newer program stays exactly as it
    // was.
    if (*version > schema_version)
        return std::unexpected(StoreError::newer_version());
    // The usual case on opening an existing file. It skips the creation transaction, the table
    // script and the templates.
    if (*version == schema_version)
        return create_added_indexes(db);
    // IMMEDIATE takes the write lock at the start. With a plain BEGIN, two openers could both read
    // the old version and one would then fail on its first write; this way the second one waits or
    // fails here, before it has decided anything.
    if (auto begun = db.execute_batch("BEGIN IMMEDIATE"); !begun)
        return std::unexpected(StoreError(begun.error()));
    auto created = create_inside_transaction(db);
    // Some errors, such as a full disk, make SQLite roll back by itself, and a ROLLBACK without a
    // transaction is an error of its own, so the connection is asked first. The result of the
    // rollback is dropped on purpose: the caller gets the error that stopped the creation.
    if (!created && !db.is_autocommit())
        (void)db.execute_batch("ROLLBACK");
    return created;
}

// Does nothing when the table has any template, so a user's own are neither replaced nor mixed
// with the starters. It opens no transaction itself. Run outside one, a failure after the first
// insert would leave a partial set, and the count would keep later calls from completing it.
std::expected<void, StoreError> seed_starter_templates(Connection& db)
{
    auto count = db.query_value<std::int64_t>("SELECT COUNT(*) FROM mailTemplate");
    if (!count)
        return std::unexpected(StoreError(count.error()));
    if (*count > 0)
        return {};
    for (const auto& starter : starter_templates()) {
        const std::string payload = core::write_json(starter);
        if (auto inserted = db.execute("INSERT INTO mailTemplate (id, payload) VALUES (?, ?)",
                                       starter.id, payload);
            !inserted)
            return std::unexpected(StoreError(inserted.error()));
    }
    return {};
}

// SQLite creates sqlite_stat1 the first time ANALYZE runs. The test is whether that table exists,
// not whether it holds any figures.
std::expected<bool, StoreError> has_statistics(Connection& db)
{
    auto tables = db.query_value<std::int64_t>(
        "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'sqlite_stat1'");
    if (!tables)
        return std::unexpected(StoreError(tables.error()));
    return *tables > 0;
}

// Does not look at the old number, so callers have to make sure first that the file is not newer
// than this program.
std::expected<void, StoreError> set_schema_version(Connection& db)
{
    if (auto set = db.set_user_version(schema_version); !set)
        return std::unexpected(StoreError(set.error()));
    return {};
}

std::expected<std::vector<std::string>, StoreError> table_column_names(Connection& db,
                                                                       std::string_view table)
{
    auto statement = db.prepare_cached("SELECT name FROM pragma_table_info(?)");
    if (!statement)
        return std::unexpected(StoreError(statement.error()));
    if (auto bound = statement->bind_all(table); !bound)
        return std::unexpected(StoreError(bound.error()));
    // One row per column, in the order of the table's definition. An unknown table is no error for
    // SQLite: it yields no rows, so the caller gets an empty list.
    auto names =
        statement->collect([](const platform::Statement& row) { return row.get<std::string>(0); });
    if (!names)
        return std::unexpected(StoreError(names.error()));
    return std::move(*names);
}

// The result follows the order of `columns`, whatever the order of `other`: {id, name, color}
// against {color, id} gives {id, color}. Names are compared exactly, including case, although
// SQLite itself ignores the case of column names. Without a common name the result is empty.
std::vector<std::string> keep_shared_columns(std::span<const std::string> columns,
                                             std::span<const std::string> other)
{
    std::vector<std::string> kept;
    for (const auto& name : columns) {
        // A linear search per name is enough for lists as short as a table's columns, and it asks
        // for no sorting that would disturb their order.
        if (std::find(other.begin(), other.end(), name) != other.end())
            kept.push_back(name);
    }
    return kept;
}

} // namespace wh::store
