// Writes a profile for the start-up benchmark: a data folder with one account whose mail
// server is out of reach and `count` generated messages in its folders, as synchronisation
// would have stored them.
//
// usage: startup_profile <data folder> <messages>

#include "common/synthetic_mailbox.hpp"
#include "store/accounts.hpp"
#include "store/database.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <string>

using namespace wh;

// Returns 2 for wrong usage and 1 when a store step fails. The order matters: the folder rows name
// the account, and the mail is stored last.
int main(int argc, char** argv)
{
    if (argc != 3) {
        fmt::print(stderr, "usage: startup_profile <data folder> <messages>\n");
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    // Text that does not start with a number gives 0.
    const std::size_t count = std::strtoull(argv[2], nullptr, 10);
    // An existing folder is accepted. This call and the next report failure by throwing, not
    // through the return codes below.
    std::filesystem::create_directories(folder);
    // Replaces the folder's permissions with owner-only access before the store is opened in it.
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
    auto opened = store::open_mail_store(folder);
    if (!opened) {
        fmt::print(stderr, "cannot open the database: {}\n", opened.error().sentence());
        return 1;
    }
    // `db` refers to the store held by `opened`, which therefore has to stay alive until the end
    // of main.
    auto& db = **opened;
    store::StoredAccount account;
    // The folder rows below repeat this id, both as `accountID` and as the prefix of their own
    // ids, so it must be changed in all of them together.
    account.id = "acct-1";
    account.name = "Me";
    account.address = "me@example.com";
    account.configuration.provider = store::MailProvider::custom;
    account.configuration.username = "me@example.com";
    // Port 9 on loopback refuses at once: the copy starts offline with its stored mail.
    account.configuration.imap = {"127.0.0.1", 9, core::ConnectionSecurity::tls};
    account.configuration.smtp = {"127.0.0.1", 9, core::ConnectionSecurity::tls};
    if (auto saved = store::save_account(db, account); !saved) {
        fmt::print(stderr, "cannot save the account: {}\n", saved.error().sentence());
        return 1;
    }
    // One statement inserts the six folders, so they are added together or not at all.
    auto folders = db.write_transaction([](platform::Connection& c) -> store::StoreResult<void> {
        auto r = c.execute("INSERT INTO folder (id, accountID, name, role) VALUES "
                           "('acct-1/INBOX', 'acct-1', 'INBOX', 'inbox'), "
                           "('acct-1/Sent', 'acct-1', 'Sent', 'sent'), "
                           "('acct-1/Archive', 'acct-1', 'Archive', 'archive'), "
                           "('acct-1/Trash', 'acct-1', 'Trash', 'trash'), "
                           "('acct-1/Junk', 'acct-1', 'Junk', 'junk'), "
                           "('acct-1/Drafts', 'acct-1', 'Drafts', 'drafts')");
        // The connection reports its own error type, which is wrapped so that the transaction can
        // return it as a store error.
        if (!r)
            return std::unexpected(store::StoreError(r.error()));
        return {};
    });
    if (!folders) {
        fmt::print(stderr, "cannot add the folders: {}\n", folders.error().sentence());
        return 1;
    }
    // Handed to the generator as an argument; nothing here reads it afterwards.
    std::vector<std::string> long_threads;
    // The clock starts before the corpus is generated, so the printed seconds cover generating and
    // storing the mail but not the account and folder set-up.
    const auto started = std::chrono::steady_clock::now();
    if (auto stored = bench::ingest_corpus(db, bench::generate(count, long_threads)); !stored) {
        fmt::print(stderr, "cannot store the mail: {}\n", stored.error().sentence());
        return 1;
    }
    // Prints the number asked for on the command line, not one counted in the database.
    fmt::print("profile: {} messages in {} ({:.1f} s)\n", count, folder.string(),
               std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    return 0;
}
