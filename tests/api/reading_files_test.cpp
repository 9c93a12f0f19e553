// Attachments saved, opened and shown, links opened, conversations printed and server searches
// that need no server, through the dispatcher on a real application state.

#include "api/reading/attachment_files.hpp"
#include "api/reading/print.hpp"
#include "api/reading/reading.hpp"
#include "core/unicode.hpp"
#include "reading_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <set>
#include <sys/stat.h>

using namespace wh;
using namespace wh::api;
using namespace wh::api::saving;
using nlohmann::json;
using namespace std::string_literals;
namespace fs = std::filesystem;

namespace {

// Reads the whole file byte for byte. A file that can't be opened gives an empty string, not an
// exception, so a comparison with expected bytes fails the test in the ordinary way.
std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Replaces whatever the file held. The temporary stream is closed at the end of the statement, so
// the bytes are written out before the next call looks at them. The parent folder has to exist
// already.
void write_file(const fs::path& path, std::string_view text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// Fixture for tests that go through the dispatcher and look for saved files under root /
// "throwaway" / "Downloads". Its helpers put rows straight into the store, so no server is
// involved.
class ReadingFiles : public test::ReadingState {
protected:
    // Calls TempFolder's setup itself because the flag given to build has to differ between
    // fixtures: true here, false in ReadingDesktop.
    void SetUp() override
    {
        TempFolder::SetUp();
        build(true);
    }

    // Returns the new message's id, which the tests use in SQL and in calls. The name hides the
    // base's ingest, so the call inside has to be qualified. The sender comes before the
    // references here, but summary takes them the other way round.
    std::string ingest(const std::string& folder, std::int64_t uid, std::string message_id,
                       std::string subject, std::int64_t date_ms,
                       core::Contact from = {"Anna", "anna@example.org"},
                       std::vector<std::string> references = {})
    {
        return ReadingState::ingest(folder, uid,
                                    summary(std::move(message_id), std::move(subject), date_ms,
                                            std::move(references), std::move(from)));
    }

    // Sets the HTML and isBodyLoaded together, so the message counts as one whose body is already
    // in the store.
    void body(const std::string& id, const std::string& html)
    {
        sql("UPDATE message SET bodyHTML = ?, isBodyLoaded = 1 WHERE id = ?", html, id);
    }

    // An attachment with stored bytes on a fresh message.
    std::string attachment(const std::string& filename, const std::string& mime_type,
                           const std::string& bytes)
    {
        // The counter goes into the id, the UID and the Message-ID, so several attachments in one
        // test don't collide. The first call gives att-1 on a message with UID 101.
        const auto id = "att-" + std::to_string(++attachments);
        const auto message = ingest("INBOX", 100 + attachments, "<m" + id + "@x>", "Files", 1'000);
        // The size column is taken from the bytes themselves, so the two agree. isInline is 0,
        // which makes it an ordinary attachment and not part of the message's text.
        sql("INSERT INTO attachment (id, messageRowID, filename, mimeType, size, isInline, data) "
            "VALUES (?, ?, ?, ?, ?, 0, ?)",
            id, message, filename, mime_type, static_cast<std::int64_t>(bytes.size()),
            platform::Blob(bytes.begin(), bytes.end()));
        return id;
    }

    // Reads where the attachment was last recorded as saved. A NULL column gives nullopt, and so
    // does a read that fails.
    std::optional<std::string> local_path(const std::string& attachment_id)
    {
        auto v = store->read_transaction(
            [&](platform::Connection& c) -> store::StoreResult<std::optional<std::string>> {
                return store::from_sql(c.query_value<std::optional<std::string>>(
                    "SELECT localPath FROM attachment WHERE id = ?", attachment_id));
            });
        return v ? *v : std::nullopt;
    }

    // Starts at 0 in each test, because GoogleTest makes a new fixture object for each one.
    int attachments = 0;
};

// The same with the desktop's paths and recording stand-ins for the desktop's actions.
class ReadingDesktop : public ReadingFiles {
protected:
    // The runtime folder is created and exported before the state is built, so whatever looks up
    // XDG_RUNTIME_DIR during or after the build finds the test's folder and not the real one.
    void SetUp() override
    {
        TempFolder::SetUp();
        runtime_folder = root / "run";
        fs::create_directories(runtime_folder);
        ::setenv("XDG_RUNTIME_DIR", runtime_folder.c_str(), 1);
        build(false);
        // Held until SetUp returns, so the three actions are replaced under one lock, and it is
        // free again when the test makes its first call.
        std::lock_guard lock(state->attachment_actions_mutex);
        state->attachment_actions.save_dialog =
            [this](std::string suggestion) -> std::expected<std::optional<fs::path>, std::string> {
            suggested.push_back(suggestion);
            return dialog_answer;
        };
        // Records the path and reports success, so no real program starts and the test can check
        // exactly what would have been opened.
        state->attachment_actions.open_file =
            [this](const fs::path& path) -> std::expected<void, std::string> {
            opened.push_back(path);
            return {};
        };
        state->attachment_actions.reveal_file =
            [this](const fs::path& path) -> std::expected<void, std::string> {
            revealed.push_back(path);
            return {};
        };
    }

    fs::path runtime_folder;
    // Empty until a test sets it, so a save dialog counts as cancelled by default.
    std::optional<fs::path> dialog_answer;
    std::vector<std::string> suggested;
    std::vector<fs::path> opened;
    std::vector<fs::path> revealed;
};

} // namespace

// Names from mail are untrusted text. These cases fix how one is reduced to a single file name,
// and how a number is put into a name that is already taken.
TEST(AttachmentNames, AreCutToOneSafeComponentWithAnExtension)
{
    struct Case {
        std::string name, type, expected;
    };
    // Folders are dropped for both kinds of slash. When nothing usable is left, the name becomes
    // "attachment", with an extension if the MIME type is a known one. Windows device names get an
    // underscore whatever their case, but only on an exact match of the stem: "con" and "Lpt1" do,
    // "com10" and "console" don't. Control and direction characters vanish, except that a tab
    // becomes a space.
    const std::vector<Case> cases = {
        {"../../etc/report.pdf", "application/pdf", "report.pdf"},
        {"..\\..\\boot.ini", "text/plain", "boot.ini"},
        {"", "application/pdf", "attachment.pdf"},
        {"", "application/x-unknown-thing", "attachment"},
        {"..", "text/plain", "attachment.txt"},
        {"con.txt", "text/plain", "_con.txt"},
        {"Lpt1.log", "text/plain", "_Lpt1.log"},
        {"com10.txt", "text/plain", "com10.txt"},
        {"console.txt", "text/plain", "console.txt"},
        {"notes.", "text/plain", "notes.txt"},
        {"report\xE2\x80\xAE", "application/pdf", "report.pdf"},
        {"a<b>:c?|*\"d.txt", "text/plain", "abcd.txt"},
        {"tab\there\x01.txt", "text/plain", "tab here.txt"},
        {"c1\xC2\x90name.txt", "text/plain", "c1name.txt"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(attachment_file_name(c.name, c.type), c.expected) << c.name;

    // The number goes before the last extension only, so "archive.tar.gz" keeps just ".gz" at the
    // end. A leading dot doesn't start an extension, so ".profile" gets its number at the very
    // end, as "README" does.
    EXPECT_EQ(numbered_file_name("report.pdf", 2), "report (2).pdf");
    EXPECT_EQ(numbered_file_name("archive.tar.gz", 2), "archive.tar (2).gz");
    EXPECT_EQ(numbered_file_name(".profile", 2), ".profile (2)");
    EXPECT_EQ(numbered_file_name("README", 3), "README (3)");
}

// One file name takes at most 255 bytes on the usual Linux file systems: longer names from mail
// are cut at a character boundary, keeping a short extension, and the numbered names fit too.
TEST(AttachmentNames, LongNamesFitIntoOneFileName)
{
    constexpr std::size_t limit = 255;
    // The size is counted in bytes, not characters. The UTF-8 check catches a cut that falls
    // inside a character.
    const auto fits = [&](const std::string& name) {
        return !name.empty() && name.size() <= limit && core::unicode::is_valid_utf8(name);
    };
    // 200 characters of two bytes each make 400 bytes. With ".pdf" kept, 251 bytes remain for the
    // text. That is an odd number, so the cut has to stop at 250 bytes or fewer to leave the last
    // character whole.
    std::string accented;
    for (int i = 0; i < 200; ++i)
        accented += "\xC3\xA9";
    struct Case {
        std::string name, type, ending;
    };
    // The ending shows what survived the cut: an extension from the name, one added for the MIME
    // type, or, for an unknown type, simply the last whole character.
    const std::vector<Case> cases = {
        {std::string(300, 'a') + ".pdf", "application/pdf", ".pdf"},
        {accented + ".pdf", "application/pdf", ".pdf"},
        {accented, "application/pdf", ".pdf"},
        {accented, "application/x-unknown-thing", "\xC3\xA9"},
        // A long "extension" is no extension worth keeping: the name is cut at its end.
        {"x." + std::string(300, 'c'), "text/plain", "c"},
        // A cut that leaves only dots leaves a name all the same.
        {std::string(300, '.') + "x." + std::string(40, 'c'), "text/plain", "attachment"},
    };
    for (const auto& c : cases) {
        const auto name = attachment_file_name(c.name, c.type);
        EXPECT_TRUE(fits(name)) << name.size();
        EXPECT_TRUE(name.ends_with(c.ending)) << name;
        // A name that already fills the limit has to be cut again to make room: " (2)" takes four
        // more bytes and " (9999)" seven.
        for (unsigned number : {2u, 9999u}) {
            const auto numbered = numbered_file_name(name, number);
            EXPECT_TRUE(fits(numbered)) << numbered.size();
            // The number itself must survive the cut. Otherwise two numbers could give the same
            // name, and the search for a free one would get nowhere.
            EXPECT_NE(numbered.find(" (" + std::to_string(number) + ")"), std::string::npos);
        }
    }
    // With an empty MIME type the extension can come only from the name, so this shows that ".pdf"
    // is kept through both cuts and stays behind the number.
    const auto numbered = numbered_file_name(attachment_file_name(accented + ".pdf", ""), 12);
    EXPECT_TRUE(numbered.ends_with(" (12).pdf")) << numbered;
    // Names that fit keep the usual form.
    EXPECT_EQ(numbered_file_name(std::string(240, 'd') + ".tar.gz", 2),
              std::string(240, 'd') + ".tar (2).gz");
}

// Saving has to pick a name that nothing in the folder uses, and a link counts as a use even when
// its target doesn't exist.
TEST_F(ReadingFiles, SavingNeverTouchesWhatIsAlreadyInTheFolder)
{
    const auto id = attachment("report.pdf", "application/pdf", "%PDF-1.4 new");
    const auto downloads = root / "throwaway" / "Downloads";
    fs::create_directories(downloads);
    write_file(downloads / "report.pdf", "old");
    // A dangling link where the second name would go: writing through it would create the
    // file it points at.
    fs::create_symlink(root / "planted", downloads / "report (2).pdf");

    // "report.pdf" is a file and "report (2).pdf" is the link, so the first free name is "report
    // (3).pdf".
    const auto saved = call("attachment.save", {{"id", id}});
    ASSERT_TRUE(saved.is_string()) << saved;
    EXPECT_EQ(fs::path(saved.get<std::string>()), downloads / "report (3).pdf");
    EXPECT_EQ(read_file(downloads / "report (3).pdf"), "%PDF-1.4 new");
    EXPECT_EQ(read_file(downloads / "report.pdf"), "old");
    // Asks for the link itself, because fs::exists follows links and would answer false for a
    // dangling one whether or not it was still there.
    EXPECT_TRUE(fs::is_symlink(downloads / "report (2).pdf"));
    EXPECT_FALSE(fs::exists(root / "planted"));
    // The path given to the caller is also the one recorded in the store, which
    // attachment.showInFolder depends on later.
    EXPECT_EQ(local_path(id), saved.get<std::string>());

    // Saving the same attachment again makes another copy under the next number. The recorded path
    // of the first copy isn't reused.
    EXPECT_EQ(call("attachment.save", {{"id", id}}), (downloads / "report (4).pdf").string());
}

TEST_F(ReadingFiles, AttachmentsWithLongNamesAreSavedAndOpened)
{
    // With ".pdf" the name has 304 bytes. Only 251 are free for the text, which holds 83
    // characters (249 bytes). The second save needs " (2)" as well, leaving 247 bytes and so 82
    // characters.
    std::string japanese; // 100 characters of three bytes each
    for (int i = 0; i < 100; ++i)
        japanese += "\xE8\xB3\x87";
    const auto id = attachment(japanese + ".pdf", "application/pdf", "%PDF long");
    const auto downloads = root / "throwaway" / "Downloads";
    const auto first = call("attachment.save", {{"id", id}});
    ASSERT_TRUE(first.is_string()) << first;
    const auto second = call("attachment.save", {{"id", id}});
    ASSERT_TRUE(second.is_string()) << second;
    // Both copies must keep the extension, fit the limit and hold the full content. The numbered
    // one is the harder case, since its name is cut further.
    for (const auto& saved : {first, second}) {
        const fs::path path(saved.get<std::string>());
        EXPECT_EQ(path.parent_path(), downloads);
        EXPECT_EQ(path.extension(), ".pdf");
        EXPECT_LE(path.filename().string().size(), 255u);
        EXPECT_EQ(read_file(path), "%PDF long");
    }
    EXPECT_NE(first, second);
    EXPECT_EQ(call("attachment.open", {{"id", id}, {"confirmed", true}}),
              json({{"opened", true}, {"caution", nullptr}}));

    // Cutting a long name never uncovers a program's extension behind the safety checks.
    const auto hidden = attachment(std::string(251, 'a') + ".exe" + std::string(60, 'z'),
                                   "application/octet-stream", "plain words");
    // The 251 letters and ".exe" come to exactly 255 bytes, so a plain cut at the limit would drop
    // the 60 letters behind them and leave a program's name. The content is harmless text, so the
    // refusal has to come from the name after cutting.
    const auto refused = call("attachment.save", {{"id", hidden}});
    // Stops the test if there is no error, because the next line reads "error" from a const json,
    // where operator[] needs the key to exist.
    ASSERT_TRUE(refused.contains("error")) << refused;
    EXPECT_TRUE(refused["error"].get<std::string>().starts_with("It's a program")) << refused;
    EXPECT_FALSE(fs::exists(downloads / (std::string(251, 'a') + ".exe")));
}

// A download folder may be the home folder itself, where ".profile" or ".xsessionrc" runs at the
// next login: a name from mail never makes a hidden file.
TEST_F(ReadingFiles, NamesFromMailNeverMakeHiddenFiles)
{
    const auto downloads = root / "throwaway" / "Downloads";
    struct Case {
        std::string name, type, saved;
    };
    // Leading dots go, together with spaces and no-break spaces between them, so removing just the
    // first dot wouldn't be enough. "profile" then has no extension and gets ".txt" from its type,
    // while application/octet-stream adds nothing. "config.tar.gz" loses only its first dot.
    const std::vector<Case> cases = {
        {".bash_login", "application/octet-stream", "bash_login"},
        {"../../.xsessionrc", "application/octet-stream", "xsessionrc"},
        {". .\xC2\xA0.profile", "text/plain", "profile.txt"},
        {".config.tar.gz", "application/gzip", "config.tar.gz"},
        {"...", "text/plain", "attachment.txt"},
    };
    for (const auto& c : cases) {
        const auto id = attachment(c.name, c.type, "export PATH=/tmp");
        const auto saved = call("attachment.save", {{"id", id}});
        ASSERT_TRUE(saved.is_string()) << c.name << " " << saved;
        EXPECT_EQ(fs::path(saved.get<std::string>()), downloads / c.saved) << c.name;
    }
    // Looks at what is really in the folder and not only at the returned paths, so a hidden
    // working file left behind by a save would fail here too.
    for (const auto& entry : fs::directory_iterator(downloads))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
}

TEST_F(ReadingFiles, SavingRefusesBlockedAndMissingAttachments)
{
    // Refused for its extension, even after the folders in front are dropped.
    const auto blocked = attachment("../../setup.exe", "application/octet-stream", "MZ\x90");
    const auto answer = call("attachment.save", {{"id", blocked}});
    ASSERT_TRUE(answer.contains("error")) << answer;
    // A refusal must leave no trace: no file in the folder and no path in the store that a later
    // call could take for a saved copy.
    EXPECT_FALSE(fs::exists(root / "throwaway" / "Downloads" / "setup.exe"));
    EXPECT_FALSE(local_path(blocked));

    // A harmless name on a program's bytes is refused by its content.
    const auto disguised = attachment("photo.jpg", "image/jpeg",
                                      "\x7F"
                                      "ELF\x02\x01");
    // The bytes above are the start of a Linux program. They are written as two literals because E
    // is a hex digit and would otherwise be read as part of the \x7F escape.
    EXPECT_TRUE(call("attachment.save", {{"id", disguised}}).contains("error"));
    EXPECT_FALSE(fs::exists(root / "throwaway" / "Downloads" / "photo.jpg"));

    EXPECT_EQ(call("attachment.save", {{"id", "nope"}}),
              json({{"error", "This attachment can't be downloaded."}}));
    // Keeps the row and its name but removes the bytes. With nothing to write, the answer is the
    // same as for an id that doesn't exist.
    const auto gone = attachment("notes.txt", "text/plain", "x");
    sql("UPDATE attachment SET data = NULL WHERE id = ?", gone);
    EXPECT_EQ(call("attachment.save", {{"id", gone}}),
              json({{"error", "This attachment can't be downloaded."}}));
}

TEST_F(ReadingFiles, ShowInFolderNeedsTheSavedFile)
{
    const auto id = attachment("list.txt", "text/plain", "milk");
    // The row exists but has no recorded path yet, which gives the same answer as a saved file
    // that was deleted later.
    EXPECT_EQ(
        call("attachment.showInFolder", {{"id", id}}),
        json({{"error", "It isn't saved any more. Save it again to show it in its folder."}}));
    const auto saved = call("attachment.save", {{"id", id}});
    EXPECT_EQ(call("attachment.showInFolder", {{"id", id}}), nullptr);
    // The store still holds the path after this, so the next call can only get it right by looking
    // on the disk.
    fs::remove(saved.get<std::string>());
    EXPECT_EQ(
        call("attachment.showInFolder", {{"id", id}}),
        json({{"error", "It isn't saved any more. Save it again to show it in its folder."}}));
    // An unknown id has its own message, since saving again couldn't help there.
    EXPECT_EQ(call("attachment.showInFolder", {{"id", "nope"}}),
              json({{"error", "This attachment isn't here any more."}}));
}

// One attachment goes through the dialog four times. What may be overwritten depends on whether
// the final name is exactly the one the user confirmed.
TEST_F(ReadingDesktop, SaveAsReplacesOnlyWhatTheUserChose)
{
    const auto id = attachment("report.pdf", "application/pdf", "%PDF new");
    const auto folder = root / "chosen";
    fs::create_directories(folder);

    // Cancelled: nothing written, nothing recorded.
    EXPECT_EQ(call("attachment.saveAs", {{"id", id}}), nullptr);
    // The dialog was asked once and offered the attachment's file name. The cancelled save is
    // answered with null, not with an error.
    EXPECT_EQ(suggested, std::vector<std::string>{"report.pdf"});
    EXPECT_FALSE(local_path(id));

    // The very name the user picked: they agreed to replace it.
    write_file(folder / "mine.pdf", "old");
    dialog_answer = folder / "mine.pdf";
    EXPECT_EQ(call("attachment.saveAs", {{"id", id}}), (folder / "mine.pdf").string());
    EXPECT_EQ(read_file(folder / "mine.pdf"), "%PDF new");
    EXPECT_EQ(local_path(id), (folder / "mine.pdf").string());

    // A name the program had to change (an added extension) never replaces a file.
    write_file(folder / "summary.pdf", "keep");
    // The user agreed to "summary", which doesn't exist. Adding the extension gives "summary.pdf",
    // which does exist and which they were never asked about, so the save moves on to "summary
    // (2).pdf".
    dialog_answer = folder / "summary";
    EXPECT_EQ(call("attachment.saveAs", {{"id", id}}), (folder / "summary (2).pdf").string());
    EXPECT_EQ(read_file(folder / "summary.pdf"), "keep");

    // The content is still a PDF, so it is the chosen name alone that causes the refusal.
    dialog_answer = folder / "report.exe";
    EXPECT_EQ(
        call("attachment.saveAs", {{"id", id}}),
        json({{"error", "That name would make it a program, which WrenHollow doesn't save."}}));
    EXPECT_FALSE(fs::exists(folder / "report.exe"));
}

TEST_F(ReadingDesktop, SaveAsReplacesAFileWithTheLongestName)
{
    const auto id = attachment("report.pdf", "application/pdf", "%PDF new");
    // 251 letters and ".pdf" are exactly 255 bytes. Replacing the file therefore can't go through
    // a neighbour whose name is the chosen one with something added, because the file system would
    // reject that name.
    const auto chosen = root / (std::string(251, 'r') + ".pdf");
    write_file(chosen, "old");
    dialog_answer = chosen;
    EXPECT_EQ(call("attachment.saveAs", {{"id", id}}), chosen.string());
    EXPECT_EQ(read_file(chosen), "%PDF new");
}

TEST_F(ReadingDesktop, OpeningCautionsFirstAndWritesIntoAPrivateFolder)
{
    const auto page = attachment("invoice.html", "text/html", "<p>Pay now</p>");
    // Without confirmation an HTML page gives a caution to show and opens nothing. The caller is
    // expected to ask the user and call again with confirmed set to true.
    const auto first = call("attachment.open", {{"id", page}, {"confirmed", false}});
    ASSERT_EQ(first["opened"], false) << first;
    EXPECT_TRUE(first["caution"].is_string());
    EXPECT_TRUE(opened.empty());

    const auto folder = runtime_folder / "WrenHollow Attachments";
    // Left from an earlier day: removed. Young, a plain file, or a link: kept, never followed.
    fs::create_directories(folder / "old");
    fs::create_directories(folder / "young");
    fs::create_directories(root / "elsewhere");
    write_file(root / "elsewhere" / "precious", "x");
    fs::create_directory_symlink(root / "elsewhere", folder / "link");
    // Modification times decide what is cleared away. The "old" folder is put 48 hours back, while
    // "young" keeps the time of its creation a moment ago. The time is set after the folder is
    // made, since making it would set the time anew.
    const auto two_days_ago = fs::file_time_type::clock::now() - std::chrono::hours(48);
    fs::last_write_time(folder / "old", two_days_ago);
    ::chmod(folder.c_str(), 0755);

    const auto second = call("attachment.open", {{"id", page}, {"confirmed", true}});
    EXPECT_EQ(second, json({{"opened", true}, {"caution", nullptr}}));
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].filename(), "invoice.html");
    // The file lies in a subfolder of its own below the shared one, so it can keep the plain name
    // "invoice.html" without a number.
    EXPECT_EQ(opened[0].parent_path().parent_path(), folder);
    EXPECT_EQ(read_file(opened[0]), "<p>Pay now</p>");
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    // The shared folder was opened up to 0755 above, so finding 0700 shows that an existing
    // folder's permissions are tightened too, not just those of a new one. The mask removes the
    // file type bits.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(opened[0].parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_FALSE(fs::exists(folder / "old"));
    EXPECT_TRUE(fs::exists(folder / "young"));
    // The link pointed at this file's folder, so a cleanup that followed links could have deleted
    // it.
    EXPECT_TRUE(fs::exists(root / "elsewhere" / "precious"));
}

// Here the attachments folder itself is the link, not an entry inside it. Writing there would put
// the file in a folder chosen by someone else, so the call fails before anything is written or
// opened.
TEST_F(ReadingDesktop, AnOpenedFolderThatIsALinkIsRefused)
{
    const auto id = attachment("list.txt", "text/plain", "milk");
    fs::create_directories(root / "theirs");
    fs::create_directory_symlink(root / "theirs", runtime_folder / "WrenHollow Attachments");
    const auto answer = call("attachment.open", {{"id", id}, {"confirmed", true}});
    EXPECT_TRUE(answer.contains("error")) << answer;
    EXPECT_TRUE(opened.empty());
    EXPECT_TRUE(fs::is_empty(root / "theirs"));
}

// attachment.saveAs records the path in the store, and attachment.showInFolder takes it from
// there. The revealer must get the path the dialog returned, unchanged.
TEST_F(ReadingDesktop, ShowInFolderHandsTheSavedPathToTheRevealer)
{
    const auto id = attachment("list.txt", "text/plain", "milk");
    dialog_answer = root / "list.txt";
    ASSERT_TRUE(call("attachment.saveAs", {{"id", id}}).is_string());
    EXPECT_EQ(call("attachment.showInFolder", {{"id", id}}), nullptr);
    EXPECT_EQ(revealed, std::vector<fs::path>{root / "list.txt"});
}

TEST_F(ReadingDesktop, LinksOpenOnlyWhenSafeAndMailtoBecomesANewMessage)
{
    std::vector<std::string> links;
    {
        // The inner scope releases the mutex before link.open is called, because the handler needs
        // access to the same opener.
        std::lock_guard lock(state->link_opener_mutex);
        // Holds a reference to the local list, so it may not be called after the test ends. The
        // opener is set to nullptr further down.
        state->link_opener = [&](std::string link) { links.push_back(std::move(link)); };
    }
    // Subscribed before the call, so the event is already waiting when try_recv looks for it
    // without blocking.
    auto events = state->events.subscribe();
    // The space around the address is trimmed and the scheme is recognised in any case, but the
    // address is passed on with its spelling unchanged.
    EXPECT_EQ(call("link.open", {{"url", "  MailTo:anna@example.org?subject=Hi \n"}}), nullptr);
    auto event = events.try_recv();
    ASSERT_TRUE(event && *event);
    EXPECT_EQ(std::get<sync::app_event::ComposeMailto>(**event).url,
              "MailTo:anna@example.org?subject=Hi");

    for (const auto* bad : {"javascript:alert(1)", "file:///etc/passwd", "data:text/html,x"})
        EXPECT_EQ(call("link.open", {{"url", bad}}),
                  json({{"error", "That link can't be opened."}}))
            << bad;
    // The tracking parameter is removed and "id=7" stays. The list holds just this one link, which
    // also shows that the mailto address and the three refused links never reached the opener.
    EXPECT_EQ(call("link.open", {{"url", "https://example.org/a?utm_source=mail&id=7"}}), nullptr);
    EXPECT_EQ(links, std::vector<std::string>{"https://example.org/a?id=7"});

    {
        std::lock_guard lock(state->link_opener_mutex);
        state->link_opener = nullptr;
    }
    EXPECT_EQ(call("link.open", {{"url", "https://example.org/"}}),
              json({{"error", "Links can't be opened from here."}}));
}

// Without a folder term the search covers Inbox, Sent and Archive. "in:anywhere" adds Trash and
// Junk, and named folders replace the default entirely. The lists are compared in order, so
// "in:trash budget in:sent" must give Trash before Sent.
TEST(ServerSearchRoles, FollowTheQuerysFolderTerms)
{
    using core::FolderRole;
    struct Case {
        std::string query;
        std::vector<FolderRole> roles;
    };
    const std::vector<Case> cases = {
        {"budget", {FolderRole::inbox, FolderRole::sent, FolderRole::archive}},
        {"budget in:anywhere",
         {FolderRole::inbox, FolderRole::sent, FolderRole::archive, FolderRole::trash,
          FolderRole::junk}},
        {"in:trash budget in:sent", {FolderRole::trash, FolderRole::sent}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(server_search_roles(core::parse_search_query(c.query)), c.roles) << c.query;
}

TEST_F(ReadingFiles, ServerSearchWithoutTermsOrAccountsAsksNoServer)
{
    // Folder, attachment and date terms leave no words to look for, so the answer is a count of 0.
    // A query with a word gets null instead, as the third call shows.
    EXPECT_EQ(call("search.server", {{"query", "in:trash"}}), 0);
    EXPECT_EQ(call("search.server", {{"query", "has:attachment after:2024-01-01"}}), 0);
    EXPECT_EQ(call("search.server", {{"query", "budget"}, {"limit", 5}}), nullptr);
    EXPECT_EQ(call("sync.loadOlder", {{"folderIds", json::array({"a/INBOX"})}}), 0);
    EXPECT_EQ(call("sync.folder", {{"id", "a/INBOX"}}), nullptr);
}

TEST_F(ReadingFiles, AForgedFromLineDoesNotLoadPictures)
{
    // Both messages carry the same picture and the same sender address, so the folder they are in
    // is what makes the difference.
    const std::string html = "<p>Hi</p><img src=\"https://pictures.example/a.png\">";
    // Claims to be from the user, but arrived in the Inbox.
    const auto forged = ingest("INBOX", 1, "<f@x>", "Invoice", 1'000, {"Me", "me@example.com"});
    body(forged, html);
    // loadImages is false, so the pictures would load only if the sender were trusted. One blocked
    // picture means that the From line alone wasn't enough.
    EXPECT_EQ(call("message.body",
                   {{"id", forged}, {"loadImages", false}, {"dark", false}})["blockedImages"],
              1);
    const auto sent = ingest("Sent", 2, "<s@x>", "Plans", 2'000, {"Me", "me@example.com"});
    body(sent, html);
    EXPECT_EQ(call("message.body",
                   {{"id", sent}, {"loadImages", false}, {"dark", false}})["blockedImages"],
              0);
}

TEST(PrintPieces, StylesAreScopedAndBrokenOnesDropped)
{
    struct Case {
        std::string content, expected;
    };
    // A sheet is wrapped in @scope so that it styles just its own message. Unbalanced braces or an
    // open comment could break out of the wrapper, so the whole block is dropped. Braces inside
    // strings don't count. "<styles>" is another tag and stays, as does a "<style>" that is never
    // closed. "</" is written as "<\/", which means the same inside a CSS string.
    const std::vector<Case> cases = {
        {"<STYLE type=\"text/css\">p{color:red}</STYLE><p>Hi</p>",
         "<style>@scope {\np{color:red}\n}</style><p>Hi</p>"},
        {"<p>a</p><style>p{color:red</style><p>b</p>", "<p>a</p><p>b</p>"},
        {"<style>p{content:\"}\"}</style>x", "<style>@scope {\np{content:\"}\"}\n}</style>x"},
        {"<style>/* open p{}</style>x", "x"},
        {"<style>}</style>x", "x"},
        {"<styles>p{}</styles>", "<styles>p{}</styles>"},
        {"<style>a{}", "<style>a{}"},
        {"<style></style>x", "<style>@scope {\n\n}</style>x"},
        {"<style>a{b:\"</x\"}</style>", "<style>@scope {\na{b:\"<\\/x\"}\n}</style>"},
        // A form feed or a carriage return ends a string for CSS as a line feed does, so the
        // braces after it would close the scope and style the whole page.
        {"<style>a{content:\"\f}} body{color:red} x{\"}</style>x", "x"},
        {"<style>a{content:'\r}} body{color:red} x{'}</style>x", "x"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(scope_message_styles(c.content), c.expected) << c.content;

    // Printing needs the inside of the reader's page, without the body tag, and the class that
    // tells how the message was laid out. A body tag without that class gives no result.
    const auto parts = reader_body_parts(
        "<html><body class=\"designed dark\" dir=\"auto\"><p>x</p></body></html>");
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->body_class, "designed dark");
    EXPECT_EQ(parts->content, "<p>x</p>");
    EXPECT_FALSE(reader_body_parts("<html><body><p>x</p></body></html>"));

    // Paper is printed light, so the rules for the dark page must be gone from the sheet.
    const auto sheet = print_stylesheet();
    EXPECT_EQ(sheet.find("body.wrenhollow-dark"), std::string::npos);
    EXPECT_EQ(sheet.find("body.plain"), std::string::npos);
}

TEST_F(ReadingFiles, PrintingAnswersEveryChosenMessageInOrder)
{
    // The references join the three messages into one conversation. Their dates rise with their
    // numbers, which gives the order the printed list is checked against.
    const auto first = ingest("INBOX", 1, "<1@x>", "Trip", 1'000);
    const auto second =
        ingest("INBOX", 2, "<2@x>", "Re: Trip", 2'000, {"Anna", "anna@example.org"}, {"<1@x>"});
    const auto third = ingest("INBOX", 3, "<3@x>", "Re: Trip", 3'000, {"Anna", "anna@example.org"},
                              {"<1@x>", "<2@x>"});
    // The three messages cover three sources of text: an HTML body, a plain text body, and a
    // message whose body isn't loaded, which can offer just its snippet.
    body(first, "<html><head><style>p{color:red}</style></head><body><table><tr><td>"
                "<p>Designed</p></td></tr></table><script>x()</script></body></html>");
    sql("UPDATE message SET bodyText = 'Plain words', isBodyLoaded = 1 WHERE id = ?", second);
    sql("UPDATE message SET snippet = 'Only a snippet' WHERE id = ?", third);
    // The first row is enough, because at this point the Inbox holds a single conversation.
    const auto thread = call("threads.list", {{"mailbox", {{"kind", "inbox"}}}})[0]["id"];

    const auto printed = call("thread.print", {{"threadId", thread}});
    // Must stop the test on an error answer, since the lines below read keys that would be missing
    // from it.
    ASSERT_FALSE(printed.contains("error")) << printed;
    EXPECT_EQ(printed["subject"], "Trip");
    EXPECT_EQ(printed["csp"], "default-src 'none'; img-src data:; style-src 'unsafe-inline'; "
                              "font-src data:; base-uri 'none'; form-action 'none'");
    const std::string sheet = printed["stylesheet"];
    EXPECT_TRUE(sheet.starts_with(":root{color-scheme:light;"));
    // The sheet is meant to stand inside a style element, and a "</" in it could end that element
    // early.
    EXPECT_EQ(sheet.find("</"), std::string::npos);
    EXPECT_EQ(sheet.find("body.wrenhollow-dark"), std::string::npos);
    ASSERT_EQ(printed["messages"].size(), 3u);
    EXPECT_EQ(printed["messages"][0]["messageId"], first);
    EXPECT_EQ(printed["messages"][1]["messageId"], second);
    EXPECT_EQ(printed["messages"][2]["messageId"], third);
    EXPECT_EQ(printed["messages"][1]["designed"], false);
    for (const auto& message : printed["messages"]) {
        const std::string content = message["content"];
        EXPECT_EQ(content.find("<script"), std::string::npos) << content;
        // The content is the inside of a body, to be placed in one page with the others, so a body
        // tag of its own would be out of place.
        EXPECT_EQ(content.find("<body"), std::string::npos) << content;
    }
    EXPECT_NE(printed["messages"][1]["content"].get<std::string>().find("Plain words"),
              std::string::npos);
    EXPECT_NE(printed["messages"][2]["content"].get<std::string>().find("Only a snippet"),
              std::string::npos);

    const auto one = call("thread.print", {{"threadId", thread}, {"messageId", second}});
    ASSERT_EQ(one["messages"].size(), 1u);
    EXPECT_EQ(one["messages"][0]["messageId"], second);

    // This message exists but belongs to another conversation. It is treated as gone and isn't
    // printed under the wrong thread.
    const auto other = ingest("INBOX", 9, "<9@x>", "Unrelated", 9'000);
    EXPECT_EQ(call("thread.print", {{"threadId", thread}, {"messageId", other}}),
              json({{"error", "This message isn't here any more."}}));
    EXPECT_EQ(call("thread.print", {{"threadId", "nope"}}),
              json({{"error", "This conversation isn't here any more."}}));
}

// A long conversation has a few senders: printing it reads each sender's and each account's
// evidence for loading pictures once, not once per message, and decides as before.
class PrintingFromTheStore : public test::CommandDatabase {
protected:
    // The accounts are in place before the state is connected to the database. MailDatabase's
    // setup is called directly, so these steps stay in this order.
    void SetUp() override
    {
        test::MailDatabase::SetUp();
        configure_accounts();
        connect_state(1'700'000'000'000);
    }
};

TEST_F(PrintingFromTheStore, EachSendersPictureEvidenceIsReadOnce)
{
    constexpr int messages = 40;
    // The user has written to Anna, as the message in Sent below shows, and never to Bob. That is
    // the evidence that decides whose pictures load.
    const core::Contact written_to{"Anna", "anna@example.org"};
    const core::Contact stranger{"Bob", "bob@elsewhere.example"};
    auto sent = summary("<sent@x>", "Hello", 500);
    sent.from = {"Me", "me@example.com"};
    sent.to = {written_to};
    ASSERT_TRUE(ingest("Sent", 1, sent));
    for (int n = 1; n <= messages; ++n) {
        auto s = summary("<p" + std::to_string(n) + "@x>", n == 1 ? "Plans" : "Re: Plans",
                         1'000 + n, n == 1 ? std::vector<std::string>{} : std::vector{"<p1@x>"s});
        // Odd UIDs come from Anna and even ones from Bob, 20 each, so the two senders alternate
        // through the conversation.
        s.from = n % 2 ? written_to : stranger;
        ASSERT_TRUE(ingest("INBOX", n, s));
    }
    sql("UPDATE message SET bodyHTML = '<p>Look</p><img src=\"https://pictures.example/a.png\">', "
        "isBodyLoaded = 1, checkedBy = 'mx.example' WHERE folderID = 'acct-1/INBOX'");
    const auto thread = thread_of("acct-1/INBOX#1");

    // Created after the data is in place, so it counts the statements of the print and not those
    // of the preparation.
    test::StatementLog statements(*db);
    auto printed = test::run_task(runtime, thread_print(state, {thread, std::nullopt}));
    ASSERT_TRUE(printed) << printed.error().message;
    ASSERT_EQ(printed->messages.size(), std::size_t{messages});
    for (const auto& message : printed->messages) {
        // The UID is the part behind "#": "acct-1/INBOX#7" gives 7, which is odd and so from Anna.
        // The picture's address must be in her messages and missing from Bob's.
        const auto uid = message.messageId.substr(message.messageId.find('#') + 1);
        const bool from_anna = std::stoi(uid) % 2 == 1;
        EXPECT_EQ(message.content.find("pictures.example") != std::string::npos, from_anna)
            << message.messageId << ": " << message.content;
    }
    // The text identifies the statement that reads a sender's evidence, so two senders allow two
    // runs. The check per account may run once. Reading them for each message would give up to 40.
    EXPECT_LE(statements.count("json_valid(message.cc)"), 2);
    EXPECT_LE(statements.count("message.checkedBy IS NOT NULL"), 1);
}

// A printed message whose pictures load asks for them as the reader does: with a token that
// the picture fetch knows. A conversation longer than the token table still prints with every
// message's pictures: the print's one token carries a budget for each message.
TEST_F(ReadingFiles, PrintedPicturesCarryARegisteredToken)
{
    constexpr int messages = 300;
    ingest("INBOX", 1, "<p1@x>", "Pictures", 1'000);
    for (int n = 2; n <= messages; ++n)
        ingest("INBOX", n, "<p" + std::to_string(n) + "@x>", "Re: Pictures", 1'000 + n,
               {"Anna", "anna@example.org"}, {"<p1@x>"});
    // Has no WHERE clause, so all 300 messages get the same picture and each must show it in
    // print.
    sql("UPDATE message SET bodyHTML = '<p>Look</p><img src=\"https://pictures.example/a.png\" "
        "width=\"300\">', isBodyLoaded = 1");
    ASSERT_EQ(call("settings.setRemoteImages", {{"load", "always"}}), json(nullptr));
    const auto thread = call("threads.list", {{"mailbox", {{"kind", "inbox"}}}})[0]["id"];

    const auto printed = call("thread.print", {{"threadId", thread}});
    ASSERT_FALSE(printed.contains("error")) << printed;
    ASSERT_EQ(printed["messages"].size(), std::size_t{messages});
    std::set<std::string> tokens;
    for (const auto& message : printed["messages"]) {
        const std::string content = message["content"];
        const std::string marker = "wh-img://localhost/?m=";
        const auto at = content.find(marker);
        ASSERT_NE(at, std::string::npos) << content;
        // The token is the 36 characters right after the marker. What follows belongs to the rest
        // of the address.
        const auto token = content.substr(at + marker.size(), 36);
        // Taken anew for each message and released at the end of the loop body, also when the
        // assertion below leaves the test early.
        std::lock_guard lock(state->picture_sessions_mutex);
        ASSERT_TRUE(state->picture_sessions.contains(token)) << content;
        tokens.insert(token);
    }
    // The set keeps distinct tokens only, so a size of 1 means that all 300 messages share one.
    ASSERT_EQ(tokens.size(), 1u);
    {
        std::lock_guard lock(state->picture_sessions_mutex);
        // One shared token must still allow as much as 300 separate ones would, so it holds a
        // budget for each message.
        EXPECT_EQ(state->picture_sessions.at(*tokens.begin()).budgets, std::uint32_t{messages});
    }

    // Without leave to load, no token is spent and no picture address is written.
    ASSERT_EQ(call("settings.setRemoteImages", {{"load", "ask"}}), json(nullptr));
    // The lambda is run at once and holds the lock just while it reads the size. The print that
    // follows can then take the same mutex.
    const auto before = [&] {
        std::lock_guard lock(state->picture_sessions_mutex);
        return state->picture_sessions.size();
    }();
    const auto blocked = call("thread.print", {{"threadId", thread}});
    for (const auto& message : blocked["messages"])
        EXPECT_EQ(message["content"].get<std::string>().find("wh-img:"), std::string::npos);
    std::lock_guard lock(state->picture_sessions_mutex);
    EXPECT_EQ(state->picture_sessions.size(), before);
}
