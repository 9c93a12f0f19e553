/*
 * Checks how a server's folder listing and capability list are turned into what the client works
 * with. A LIST response becomes a RemoteFolder, merge_special_use overlays the folders the server
 * marked with a role, and folder_list_from reduces the result to sorted names with roles.
 * folder_role_of is tested separately on names, delimiters and attributes.
 */
#include "imap/capabilities.hpp"
#include "imap/folders.hpp"

#include <gtest/gtest.h>

using namespace wh::imap;

TEST(FolderRoleOf, AppliesNameAttributeAndSegmentRules)
{
    using R = FolderRole;
    // The rules apply in order: the name INBOX in any case beats attributes, attributes beat the
    // name, and otherwise the last segment after the delimiter must match a known name as a whole.
    // So "INBOX.Trash" split at "." is trash, but "Sent Mail 2" is other. With several role
    // attributes their order does not decide: \Junk before \Sent still gives sent. A missing or
    // empty delimiter leaves the name unsplit.
    struct Case {
        std::string name;
        std::optional<std::string> delimiter;
        std::vector<std::string> attributes;
        FolderRole role;
    } cases[] = {
        {"inbox", "/", {}, R::inbox},
        {"INBOX", "/", {"\\trash"}, R::inbox},
        {"INBOX/Archive", "/", {}, R::archive},
        {"[Gmail]/All Mail", "/", {"\\haschildren", "\\All"}, R::archive},
        {"Projects/Sent", "/", {}, R::sent},
        {"INBOX.Trash", ".", {}, R::trash},
        {"Sent Items", std::nullopt, {}, R::sent},
        {"Deleted Items", std::nullopt, {}, R::trash},
        {"Junk E-mail", std::nullopt, {}, R::junk},
        {"Bin", "", {}, R::trash},
        {"Stuff", "/", {"\\Junk", "\\Sent"}, R::sent},
        {"Papierkorb", "/", {}, R::other},
        {"a/b/Sent", "/", {}, R::sent},
        {"Sent Mail 2", "/", {}, R::other},
        {"JUNK", "/", {}, R::junk},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(folder_role_of(c.name, c.delimiter, c.attributes), c.role) << c.name;
    }
}

TEST(FolderList, KeepsSelectableFoldersSortedOnce)
{
    auto folder = [](std::string name, std::vector<std::string> attributes = {}) {
        return RemoteFolder{std::move(name), "/", std::move(attributes)};
    };
    std::vector<RemoteFolder> plain = {folder("Sent Items"),
                                       folder("INBOX"),
                                       folder("[Gmail]", {"\\noselect"}),
                                       folder("Sent"),
                                       folder("Gone", {"\\nonexistent"}),
                                       folder("Junk E-mail"),
                                       folder("INBOX")};
    // A marked folder replaces the plain one of the same name and moves to the end, while one the
    // plain listing lacked, such as "Stuff", is added.
    merge_special_use(plain, {folder("Stuff", {"\\trash"}), folder("Sent", {"\\sent"})});
    EXPECT_EQ(plain.back().name, "Sent");
    EXPECT_EQ(plain.back().attributes, std::vector<std::string>{"\\sent"});

    // Folders marked \noselect or \nonexistent are dropped, the repeated INBOX is listed once, and
    // the rest come in name order.
    const auto list = folder_list_from(plain);
    const FolderList expected = {{"INBOX", FolderRole::inbox},
                                 {"Junk E-mail", FolderRole::junk},
                                 {"Sent", FolderRole::sent},
                                 {"Sent Items", FolderRole::sent},
                                 {"Stuff", FolderRole::trash}};
    EXPECT_EQ(list, expected);
}

TEST(FolderList, MergesMarkedFoldersOfAHugeAccountInOnePass)
{
    // 80,000 folders, every tenth marked; merging one by one took most of a minute.
    std::vector<RemoteFolder> plain;
    std::vector<RemoteFolder> marked;
    // Marks 8,000 folders, alternating by twenties: Project 0 and 20 are archive, Project 10 and
    // 30 are junk.
    for (int i = 0; i < 80'000; ++i) {
        auto name = "Project " + std::to_string(i);
        plain.push_back({name, "/", {}});
        if (i % 10 == 0) {
            marked.push_back({name, "/", {i % 20 == 0 ? "\\archive" : "\\junk"}});
        }
    }
    marked.push_back({"Project 0", "/", {"\\trash"}}); // listed twice: the last listing counts
    merge_special_use(plain, std::move(marked));
    // The 72,000 unmarked folders keep their order at indexes 0 to 71,999, and the 8,000 marked
    // ones follow. Project 0 takes the place of its last listing, at the very end, so Project 10
    // comes first among the marked at index 72,000.
    ASSERT_EQ(plain.size(), 80'000u);
    EXPECT_EQ(plain.back().name, "Project 0");
    EXPECT_EQ(plain.back().attributes, std::vector<std::string>{"\\trash"});
    EXPECT_EQ(plain[72'000].name, "Project 10");
    EXPECT_EQ(plain[72'000].attributes, std::vector<std::string>{"\\junk"});
    EXPECT_TRUE(plain[71'999].attributes.empty());
}

TEST(RemoteFolderFrom, ReadsListResponses)
{
    auto response = parse_response("* LIST (\\HasNoChildren \\Drafts) \"/\" \"Drafts\"");
    ASSERT_TRUE(response);
    auto folder = remote_folder_from(*response);
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->name, "Drafts");
    EXPECT_EQ(folder->delimiter, "/");
    // Attributes are stored in lower case, whatever case the server used.
    EXPECT_EQ(folder->attributes, (std::vector<std::string>{"\\hasnochildren", "\\drafts"}));

    auto no_delimiter = parse_response("* LIST () NIL INBOX");
    ASSERT_TRUE(no_delimiter);
    // NIL means the server has no hierarchy delimiter; it becomes an empty optional, not the text
    // "NIL".
    EXPECT_FALSE(remote_folder_from(*no_delimiter)->delimiter);

    auto not_list = parse_response("* 3 EXISTS");
    EXPECT_FALSE(remote_folder_from(*not_list));

    // A name holding a NUL can be neither sent back nor stored: listed, it failed the storing of
    // every folder of the account at each pass.
    auto with_nul = parse_response(std::string("* LIST () \"/\" {5}\r\nab\0cd", 24));
    // The response itself parses, since a literal may hold any byte, so it is remote_folder_from
    // that turns the folder away. The length of 24 is passed explicitly because a string built
    // from the bare literal would end at the NUL.
    ASSERT_TRUE(with_nul);
    EXPECT_FALSE(remote_folder_from(*with_nul));
}

TEST(Capabilities, MatchWholeNamesInAnyCase)
{
    // Case is ignored but the whole name must match: "idle" counts, while "MOVEX" does not switch
    // on move.
    auto caps = capabilities_from({"IMAP4rev1", "idle", "AUTH=XOAUTH2", "X-GM-EXT-1", "MOVEX",
                                   "Special-Use", "UNSELECT", "NAMESPACE"});
    EXPECT_TRUE(caps.idle);
    EXPECT_TRUE(caps.gmail_extensions);
    EXPECT_TRUE(caps.special_use);
    EXPECT_TRUE(caps.unselect);
    EXPECT_TRUE(caps.namespace_);
    EXPECT_FALSE(caps.move);
    EXPECT_FALSE(caps.uidplus);
    // Comparing with a default-constructed value shows that "AUTH=MOVE" sets no flag at all, not
    // just that move stays off.
    EXPECT_EQ(capabilities_from({"AUTH=MOVE"}), ImapCapabilities{});
}
