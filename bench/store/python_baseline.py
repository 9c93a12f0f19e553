#!/usr/bin/env python3
"""The baseline for the store benchmark: the same message rows and references inserted with
Python's sqlite3 into a database with the same schema (its indexes included, and the full-text
index kept in step by a trigger on the insert), 100 messages per transaction.

usage: python_baseline.py SCHEMA_SQL CORPUS_TSV DATABASE
Prints the elapsed seconds of the inserts alone."""
import sqlite3
import sys
import time

COLUMNS = ("id, accountID, folderID, uid, messageID, inReplyTo, referenceIDs, threadID, subject, "
           "fromName, fromAddress, \"to\", cc, date, isSeen, isFlagged, isAnswered, "
           "hasAttachments, size, isBulk, authentication, categoryID, senderText, "
           "recipientsText, attachmentNames, replyTo, unsubscribe, listID, checkedBy, isAutoReply")


def main():
    schema_path, corpus_path, db_path = sys.argv[1:4]
    db = sqlite3.connect(db_path, isolation_level=None)
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("PRAGMA synchronous=NORMAL")
    db.execute("PRAGMA foreign_keys=ON")
    with open(schema_path, encoding="utf-8") as f:
        db.executescript(f.read())
    db.execute("INSERT INTO account (id, name, address, colorIndex, configuration, createdAt) "
               "VALUES ('acct-1', 'Me', 'me@example.com', 0, '{}', 0)")
    db.execute("INSERT INTO folder (id, accountID, name, role) VALUES ('acct-1/INBOX', 'acct-1', "
               "'INBOX', 'inbox'), ('acct-1/Sent', 'acct-1', 'Sent', 'sent')")
    rows = []
    with open(corpus_path, encoding="utf-8") as f:
        for line in f:
            rows.append(line.rstrip("\n").split("\t"))
    insert = ("INSERT INTO message (" + COLUMNS + ") VALUES (" + ", ".join(["?"] * 30) + ")")
    start = time.perf_counter()
    for batch_start in range(0, len(rows), 100):
        db.execute("BEGIN IMMEDIATE")
        for r in rows[batch_start:batch_start + 100]:
            (msg_id, account, folder, uid, message_id, in_reply_to, refs, thread, subject,
             from_name, from_address, to, date) = r
            db.execute(insert, (msg_id, account, folder, int(uid), message_id,
                                in_reply_to or None, refs, thread, subject, from_name,
                                from_address, to, "[]", int(date), 0, 0, 0, 0, None, 0, None,
                                "primary", from_name + " " + from_address, "Me me@example.com",
                                "", None, None, None, None, 0))
            for ref in set(filter(None, refs.split(" ") + [in_reply_to])):
                db.execute("INSERT OR IGNORE INTO messageReference (messageRowID, referenceID) "
                           "VALUES (?, ?)", (msg_id, ref))
        db.execute("COMMIT")
    print(f"{time.perf_counter() - start:.3f}")


if __name__ == "__main__":
    main()
