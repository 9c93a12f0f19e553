/*
 * Builds raw messages, byte for byte, that tests file, show, search and quote. corpus() returns
 * the list of cases, and each case makes its message only when its function is called. The small
 * builders above it supply the pieces: headers() ends with the blank line, so a body or a first
 * delimiter can be appended directly, and the part builders assume a container whose boundary is
 * b. header_block() then cuts a finished message down to what a summary is read from. No state is
 * shared, so cases can be made in any order and more than once.
 */
#pragma once
// A corpus of broken and hostile messages, made in code: nesting past every bound, boundaries
// that lie, headers of a megabyte, encodings and charsets that do not decode, file names that
// try to leave their folder, and bodies of NUL bytes and endless lines.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace wh::test::hostile {

// The makers capture nothing and return the same bytes on each call within a run. A message of
// many megabytes therefore takes memory only while a caller holds it.
struct Case {
    std::string name;
    std::function<std::string()> make;
    // Text the reader's view must show (empty: anything that is not an error).
    std::string shows;
};

// The last "\r\n" is the blank line that ends the block. For that, extra must be empty or whole
// lines that each end in "\r\n", such as "X-Raw: v\r\n"; without its line end, the blank line
// would be lost and the body would run on as headers. Subject and type go in unescaped, so a
// caller can break them on purpose.
inline std::string headers(std::string_view subject, std::string_view type = "text/plain",
                           std::string_view extra = "")
{
    // The Message-ID is derived from the subject, so cases need different subjects to get
    // different IDs. The hash is stable within one run but not across libraries.
    return "From: Anna <anna@example.org>\r\nTo: me@example.com\r\nSubject: " +
           std::string(subject) + "\r\nMessage-ID: <" +
           std::to_string(std::hash<std::string_view>{}(subject)) +
           "@x>\r\nMIME-Version: 1.0\r\nContent-Type: " + std::string(type) + "\r\n" +
           std::string(extra) + "\r\n";
}

inline std::string repeated(std::string_view piece, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i)
        out += piece;
    return out;
}

// Writes one part with its opening "--b" line and leaves the closing "--b--" to the caller. The
// disposition is the whole header value, parameters included.
inline std::string attached(std::string_view disposition)
{
    return "--b\r\nContent-Type: application/octet-stream\r\nContent-Disposition: " +
           std::string(disposition) + "\r\n\r\nbytes\r\n";
}

inline std::string with_names(std::string_view subject, std::vector<std::string> dispositions)
{
    // The text part names the subject, which gives a case something to look for: subject "names"
    // reads "See the files of names."
    std::string m = headers(subject, "multipart/mixed; boundary=b") +
                    "--b\r\nContent-Type: text/plain\r\n\r\nSee the files of " +
                    std::string(subject) + ".\r\n";
    for (const auto& d : dispositions)
        m += attached(d);
    return m + "--b--\r\n";
}

// A message attached in a message, `depth` times over.
inline std::string nested_messages(int depth)
{
    // Each header block is the body of the one before. Depth 2 gives wrap0, wrap1 and inner, so
    // there is one more block than depth, and depth 0 is a plain message.
    std::string m;
    for (int i = 0; i < depth; ++i)
        m += headers("wrap" + std::to_string(i), "message/rfc822");
    return m + headers("inner") + "innermost text\r\n";
}

// Containers opened `depth` times inside each other and never closed.
inline std::string nested_multiparts(int depth)
{
    // The message itself declares b0, and step i opens a part of b<i> that declares b<i+1>. Depth
    // 2 ends inside the open container b2, where a caller can go on with a "--b2" part.
    std::string m = headers("deep" + std::to_string(depth), "multipart/mixed; boundary=b0");
    for (int i = 0; i < depth; ++i)
        m += "--b" + std::to_string(i) + "\r\nContent-Type: multipart/mixed; boundary=b" +
             std::to_string(i + 1) + "\r\n\r\n";
    return m;
}

// The word in shows must not occur in an earlier message: hostile_corpus_test.cpp files the cases
// one after another in one store and expects a search for it to find exactly one.
inline std::vector<Case> corpus()
{
    std::vector<Case> cases;
    // The test against the server skips this case, as an empty message cannot be stored there.
    cases.push_back({"zero bytes", [] { return std::string(); }, ""});
    cases.push_back({"multipart 1000 deep",
                     [] {
                         std::string m = nested_multiparts(1000);
                         m += "--b1000\r\nContent-Type: text/plain\r\n\r\nbottom\r\n";
                         // Counts down to 0 inclusive, since depth 1000 opens the 1001 containers
                         // b0 to b1000, and the innermost closes first.
                         for (int i = 1000; i >= 0; --i)
                             m += "--b" + std::to_string(i) + "--\r\n";
                         return m;
                     },
                     ""});
    cases.push_back({"boundary missing",
                     [] {
                         return headers("nob", "multipart/mixed") +
                                "--x\r\nContent-Type: text/plain\r\n\r\nalpha text\r\n--x--\r\n";
                     },
                     "alpha"});
    cases.push_back(
        {"boundary twice and empty",
         [] {
             // Either boundary may be taken, so no text is demanded. The last line, "--", is what
             // a delimiter of the empty boundary would look like.
             return headers("dupb", "multipart/mixed; boundary=\"\"; boundary=q") +
                    "--q\r\nContent-Type: text/plain\r\n\r\nbeta text\r\n--q--\r\n--\r\n";
         },
         ""});
    cases.push_back({"boundary of 80 characters",
                     [] {
                         // MIME allows a boundary at most 70 characters.
                         const std::string b(80, 'z');
                         return headers("longb", "multipart/mixed; boundary=" + b) + "--" + b +
                                "\r\nContent-Type: text/plain\r\n\r\ngamma text\r\n--" + b +
                                "--\r\n";
                     },
                     "gamma"});
    cases.push_back({"boundary inside a body",
                     [] {
                         // "--b" in the middle of a line is no delimiter, and "--bx" begins like
                         // one but goes on. The expected word stands before both.
                         return headers("inb", "multipart/mixed; boundary=b") +
                                "--b\r\nContent-Type: text/plain\r\n\r\ndelta --b text\r\n--bx\r\n"
                                "--b\r\nContent-Type: text/plain; name=n.txt\r\n\r\nx --b--\r\n"
                                "--b--\r\n";
                     },
                     "delta"});
    cases.push_back({"header line of 1 MB",
                     [] { return headers(std::string(1 << 20, 's')) + "epsilon\r\n"; }, "epsilon"});
    cases.push_back({"20000 header lines",
                     [] {
                         std::string extra;
                         for (int i = 0; i < 20000; ++i)
                             extra += "X-Filler-" + std::to_string(i) + ": v\r\n";
                         return headers("many", "text/plain", extra) + "zeta\r\n";
                     },
                     "zeta"});
    cases.push_back({"broken encoded words",
                     [] {
                         // In turn: characters outside base64, an escape that is not hexadecimal,
                         // an unknown charset, missing padding, and UTF-8 bytes labelled
                         // ISO-8859-1. The body adds bytes that are not valid UTF-8 under an
                         // unknown charset.
                         return headers("=?utf-8?B?!!!*?= =?utf-8?Q?=ZZ=?= =?x-nope?B?SGk=?= "
                                        "=?utf-8?B?SGVsbG8?= =?iso-8859-1?Q?caf=C3=A9?=",
                                        "text/plain; charset=x-unknown-set") +
                                "eta \xff\xfe text\r\n";
                     },
                     "eta"});
    cases.push_back({"mislabelled charsets and 8-bit headers",
                     [] {
                         // The two labels are swapped: UTF-8 bytes under iso-8859-1, and a Latin-1
                         // byte under utf-8. Both alternatives hold the expected word, so either
                         // may be shown.
                         return headers("caf\xc3\xa9 \xe9t\xe9",
                                        "multipart/alternative; boundary=b",
                                        "X-Raw: \x80\x81\xff\r\n") +
                                "--b\r\nContent-Type: text/plain; charset=iso-8859-1\r\n\r\n"
                                "theta caf\xc3\xa9\r\n--b\r\nContent-Type: text/html; "
                                "charset=utf-8\r\n\r\n<p>theta \xe9t\xe9</p>\r\n--b--\r\n";
                     },
                     "theta"});
    cases.push_back({"parameter continuations",
                     [] {
                         // The pieces lack number 1, start at a huge number, mix starred and plain
                         // forms with a second charset, or end in a cut escape.
                         return with_names(
                             "params",
                             {"attachment; filename*0=\"a\"; filename*2=\"c.pdf\"",
                              "attachment; filename*99999999=\"huge.txt\"",
                              "attachment; filename*0*=utf-8''%E2%82%AC; filename*1=\"%20x\"; "
                              "filename*2*=iso-8859-1''%E9.txt",
                              "attachment; filename*=nope''%ZZ%"});
                     },
                     "files of params"});
    cases.push_back(
        {"hostile file names",
         [] {
             // Covers paths that climb or start at the root, NUL and control characters, a
             // right-to-left override that disguises the extension, a Windows device name and dot
             // names. The repeated escape decodes to 100 characters but 300 bytes, so limits in
             // characters and in bytes differ.
             return with_names(
                 "names",
                 {"attachment; filename=\"../../etc/passwd\"", "attachment; filename=\"/tmp/x\"",
                  "attachment; filename*=utf-8''a%00b.txt",
                  "attachment; filename*=utf-8''%01%1b.txt",
                  "attachment; filename*=utf-8''invoice%E2%80%AEfdp.txt",
                  "attachment; filename=\"" + std::string(300, 'n') + ".txt\"",
                  "attachment; filename*=utf-8''" + repeated("%E8%B3%87", 100) + ".txt",
                  "attachment; filename=\"CON\"", "attachment; filename=\"..\"",
                  "attachment; filename=\".\"", "attachment; filename=\"a\\\\..\\\\b.txt\""});
         },
         "files of names"});
    cases.push_back({"broken transfer encodings",
                     [] {
                         // The last part's base64 stops inside a group of four, and the closing
                         // delimiter has no line end.
                         return headers("enc", "multipart/mixed; boundary=b") +
                                "--b\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: "
                                "base64\r\n\r\naW90YS!!B0ZXh0\r\n--b\r\nContent-Type: text/html\r\n"
                                "Content-Transfer-Encoding: quoted-printable\r\n\r\n<p>kappa "
                                "=XY=4</p>=\r\n--b\r\nContent-Type: image/png\r\nContent-ID: "
                                "<p1>\r\nContent-Transfer-Encoding: base64\r\n\r\niVBOR\r\n--b--";
                     },
                     ""});
    cases.push_back({"10 MB line without a line end",
                     [] { return headers("line") + "lambda " + std::string(10 << 20, 'l'); },
                     "lambda"});
    cases.push_back({"mixed line ends",
                     [] {
                         // Written out by hand because headers() always uses CRLF. No "\r\n\r\n"
                         // occurs here, so header_block() cuts at the "\n\n" behind the inner
                         // Content-Type.
                         return std::string("From: a@example.org\rTo: me@example.com\n"
                                            "Subject: ends\r\nContent-Type: multipart/mixed; "
                                            "boundary=b\n\r\n--b\rContent-Type: text/plain\n\n"
                                            "mu\r\rtext\n\r--b--\n");
                     },
                     ""});
    cases.push_back({"message/rfc822 100 deep", [] { return nested_messages(100); }, ""});
    cases.push_back({"NUL bytes in the body",
                     [] { return headers("nul") + std::string("xi\0text\0\0end\r\n", 15); }, "xi"});
    cases.push_back({"HTML 100000 deep",
                     [] {
                         std::string h;
                         for (int i = 0; i < 100000; ++i)
                             h += "<div>";
                         return headers("html", "text/html") + h + "omicron";
                     },
                     "omicron"});
    cases.push_back(
        {"garbage calendar",
         [] {
             // The expected word is in a text part of its own, so it must show however the
             // calendar is read.
             return headers("cal", "multipart/mixed; boundary=b") +
                    "--b\r\nContent-Type: text/plain\r\n\r\npi text\r\n--b\r\nContent-Type: "
                    "text/calendar; method=REQUEST\r\n\r\nBEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\n"
                    "DTSTART:99999999T999999Z\r\nRRULE:FREQ=SECONDLY;COUNT=999999999\r\n"
                    "ATTENDEE;CN=\"x:mailto:\r\n "
                    "BEGIN:VEVENT\r\nBEGIN:VEVENT\r\n\x01\xff\r\n--b--\r\n";
         },
         "pi"});
    cases.push_back({"50000 recipients and 20000 references",
                     [] {
                         std::string to, refs;
                         for (int i = 0; i < 50000; ++i)
                             to += (i ? ", r" : "r") + std::to_string(i) + "@example.org";
                         for (int i = 0; i < 20000; ++i)
                             refs += " <ref" + std::to_string(i) + "@x>";
                         // Both lists are single unfolded lines, and extra ends in "\r\n" as
                         // headers() requires.
                         return headers("crowd", "text/plain",
                                        "Cc: " + to + "\r\nReferences:" + refs + "\r\n") +
                                "rho\r\n";
                     },
                     "rho"});
    // The word follows a header block that only declares the innermost boundary, so it belongs to
    // no part and is not demanded.
    cases.push_back(
        {"multipart 20000 deep", [] { return nested_multiparts(20000) + "sigma\r\n"; }, ""});
    cases.push_back({"message/rfc822 5000 deep", [] { return nested_messages(5000); }, ""});
    cases.push_back({"20000 tiny parts",
                     [] {
                         // The text comes first, ahead of the limit on listed parts that
                         // parts_test.cpp checks; behind 20000 attachments it would be dropped.
                         std::string m = headers("parts", "multipart/mixed; boundary=b") +
                                         "--b\r\n\r\nupsilon\r\n";
                         for (int i = 0; i < 20000; ++i)
                             m += "--b\r\nContent-Disposition: attachment\r\n\r\nx\r\n";
                         return m + "--b--\r\n";
                     },
                     "upsilon"});
    return cases;
}

// The header block as the server hands it over: everything before the first empty line.
inline std::string header_block(const std::string& raw)
{
    // "\n\n" counts only if the message has no "\r\n\r\n" anywhere. The blank line stays in the
    // result, and a message without one is returned whole.
    for (std::string_view end : {"\r\n\r\n", "\n\n"})
        if (auto at = raw.find(end); at != std::string::npos)
            return raw.substr(0, at + end.size());
    return raw;
}

} // namespace wh::test::hostile
