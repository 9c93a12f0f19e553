#pragma once
// Message rows written straight into a fresh database, for the queries over detection,
// screening and insights.

#include "mail_fixture.hpp"

#include <string>

namespace wh::test {

class IntelDatabase : public MailDatabase {
protected:
    // A message row in `account`/`folder` (a folder name such as "INBOX") with its body
    // loaded; returns the row id.
    std::string add_message(const std::string& folder, std::int64_t uid, const std::string& thread,
                            std::int64_t date_ms, const std::string& from = "anna@example.org",
                            const std::string& account = "acct-1",
                            const std::string& subject = "Hello", const std::string& body = "")
    {
        const std::string folder_id = account + "/" + folder;
        const std::string id = folder_id + "#" + std::to_string(uid);
        sql("INSERT INTO message (id, accountID, folderID, uid, messageID, threadID, subject, "
            "fromName, fromAddress, \"to\", cc, date, isSeen, isFlagged, isAnswered, "
            "hasAttachments, categoryID, senderText, recipientsText, bodyText, isBodyLoaded) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, '', ?, '[]', '[]', ?, 0, 0, 0, 0, 'primary', ?, '', ?, "
            "1)",
            id, account, folder_id, uid, "<" + id + ">", thread, subject, from, date_ms, from,
            body);
        // Its search entry, as filing writes it.
        sql("INSERT INTO messageSearch (rowid, subject, senderText, recipientsText, bodyText) "
            "SELECT seq, subject, senderText, recipientsText, bodyText FROM message WHERE id = ?",
            id);
        return id;
    }
};

} // namespace wh::test
