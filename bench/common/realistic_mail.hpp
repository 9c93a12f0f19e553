#pragma once
// Generated mail that looks like a real inbox, for the benchmarks that talk to a real server:
// long headers (Received chains, DKIM and ARC signatures, list headers), sizes from 1 KB to
// 2 MB (most small, a few large attachments), plain, HTML and multipart bodies, many charsets
// and encoded-word subjects and names, mailing-list threads with References chains, and a
// share of broken dates and headers. The same index and seed always give the same message.
// `write_maildir` files them the way a delivery names its files.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

namespace wh::bench {

// `text` as a newsletter-like HTML page, one paragraph per line.
inline std::string html_of(const std::string& text)
{
    std::string out = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><style>body{font-family:"
                      "Arial,sans-serif}td{padding:4px}</style></head><body><table width=\"100%\">"
                      "<tr><td>\r\n";
    std::size_t at = 0;
    while (at < text.size()) {
        auto end = text.find("\r\n", at);
        if (end == std::string::npos)
            end = text.size();
        out += "<p style=\"margin:0 0 8px 0;color:#333\">";
        out.append(text, at, end - at);
        out += "</p>\r\n";
        at = end + 2;
    }
    return out + "</td></tr></table></body></html>\r\n";
}

namespace realistic_detail {

inline std::string base64(std::string_view bytes, std::size_t line = 76)
{
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve(bytes.size() * 4 / 3 + bytes.size() / 50 + 8);
    std::size_t column = 0;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::uint32_t a = static_cast<unsigned char>(bytes[i]);
        const std::uint32_t b = i + 1 < bytes.size() ? static_cast<unsigned char>(bytes[i + 1]) : 0;
        const std::uint32_t c = i + 2 < bytes.size() ? static_cast<unsigned char>(bytes[i + 2]) : 0;
        const std::uint32_t n = (a << 16) | (b << 8) | c;
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += i + 1 < bytes.size() ? alphabet[(n >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? alphabet[n & 63] : '=';
        column += 4;
        if (line != 0 && column >= line) {
            out += "\r\n";
            column = 0;
        }
    }
    if (line != 0 && column != 0)
        out += "\r\n";
    return out;
}

// Texts in several scripts with the charset their bytes are in.
struct Phrase {
    const char* charset;
    std::string bytes;
};

inline std::vector<Phrase> phrases()
{
    return {
        {"UTF-8", "Quarterly budget review"},
        {"UTF-8", "Re: Übersicht der Änderungen für München"},
        {"UTF-8", "Réunion de l'équipe — ordre du jour"},
        {"UTF-8", "会議の議事録と次回の予定"},
        {"UTF-8", "Отчёт о продажах за квартал"},
        {"UTF-8", "Συνάντηση την Τρίτη"},
        {"UTF-8", "تحديث المشروع الأسبوعي"},
        {"UTF-8", "🎉 Launch party photos 📸"},
        {"ISO-8859-1", "Caf\xe9 na pra\xe7"
                       "a: relat\xf3rio mensal"},
        {"ISO-8859-1", "Gr\xfc\xdf"
                       "e aus K\xf6ln"},
        {"windows-1252", "\x93Quoted\x94 offer \x96 50\x80 off"},
        {"KOI8-R", "\xf0\xd2\xc9\xd7\xc5\xd4 \xcd\xc9\xd2"},
        {"GB2312", "\xc4\xe3\xba\xc3\xca\xc0\xbd\xe7"},
        {"ISO-8859-2", "Pozdrowienia z \xa3odzi"},
        {"US-ASCII", "Weekly newsletter: five things to read"},
    };
}

inline const char* const words[] = {
    "budget",   "meeting",  "draft",    "review", "launch",   "invoice", "holiday", "report",
    "update",   "plan",     "photos",   "lunch",  "project",  "release", "server",  "deadline",
    "contract", "question", "numbers",  "design", "customer", "support", "ticket",  "agenda",
    "minutes",  "travel",   "schedule", "offer",  "proposal", "feedback"};

inline std::string sentence(std::mt19937_64& random, int count)
{
    std::string out;
    for (int i = 0; i < count; ++i) {
        if (i)
            out += ' ';
        out += words[random() % std::size(words)];
    }
    return out;
}

// An encoded word of the phrase, in Base64 or Q form by turn.
inline std::string encoded_word(const Phrase& phrase, bool q)
{
    if (!q)
        return fmt::format("=?{}?B?{}?=", phrase.charset, base64(phrase.bytes, 0));
    std::string out = fmt::format("=?{}?Q?", phrase.charset);
    for (unsigned char c : phrase.bytes) {
        if (c == ' ')
            out += '_';
        else if (c < 0x80 && c != '=' && c != '?' && c != '_' && c > 0x20)
            out += static_cast<char>(c);
        else
            out += fmt::format("={:02X}", c);
    }
    return out + "?=";
}

inline std::string text_lines(std::mt19937_64& random, std::size_t size)
{
    std::string out;
    out.reserve(size + 100);
    while (out.size() < size) {
        auto line = sentence(random, 6 + static_cast<int>(random() % 8));
        line[0] = static_cast<char>(line[0] - 'a' + 'A');
        out += line;
        out += ".\r\n";
        if (random() % 7 == 0)
            out += "\r\n";
    }
    return out;
}

// A quoted-printable body line by line (the HTML's "=" and long lines are what it is for).
inline std::string quoted_printable(const std::string& text)
{
    std::string out;
    std::size_t column = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            out += "\r\n";
            column = 0;
            ++i;
            continue;
        }
        std::string piece = (c == '=' || c >= 0x80 || c < 0x20) ? fmt::format("={:02X}", c)
                                                                : std::string(1, char(c));
        if (column + piece.size() > 75) {
            out += "=\r\n";
            column = 0;
        }
        out += piece;
        column += piece.size();
    }
    return out;
}

inline std::string binary_blob(std::mt19937_64& random, std::size_t size)
{
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; i += 8) {
        const auto n = random();
        for (std::size_t k = 0; k < 8 && i + k < size; ++k)
            out[i + k] = static_cast<char>((n >> (8 * k)) & 0xff);
    }
    return out;
}

} // namespace realistic_detail

// One message; `index` from 0. Threads: messages come in mailing-list discussions whose
// replies carry the whole References chain.
inline std::string realistic_message(int index, std::uint64_t seed = 11)
{
    using namespace realistic_detail;
    std::mt19937_64 random(seed * 1'000'003 + static_cast<std::uint64_t>(index));
    static const auto all_phrases = phrases();
    std::string h;
    const int thread = index / 12; // a discussion of 12 messages
    const int depth = index % 12;  // its place in the discussion
    const bool list_mail = thread % 3 != 0;
    const auto sender = static_cast<int>(random() % 400);
    const auto day = 1 + static_cast<int>(random() % 28);
    const auto hour = static_cast<int>(random() % 24);

    for (int hop = 0, hops = 3 + static_cast<int>(random() % 5); hop < hops; ++hop)
        h +=
            fmt::format("Received: from mx{}.relay{}.example.net (mx{}.relay{}.example.net "
                        "[192.0.2.{}])\r\n\tby mail.wrenhollow.test (Postfix) with ESMTPS id "
                        "{:X}\r\n\tfor <alice@wrenhollow.test>; Mon, {} Nov 2026 {:02}:{:02}:{:02} "
                        "+0000\r\n",
                        hop, sender % 37, hop, sender % 37, hop + 10, random() & 0xffffffffff, day,
                        hour, static_cast<int>(random() % 60), static_cast<int>(random() % 60));
    h += fmt::format(
        "Authentication-Results: mail.wrenhollow.test; dkim=pass header.d=example{}.org "
        "header.s=s1 header.b={}; spf=pass smtp.mailfrom=example{}.org; dmarc=pass\r\n",
        sender % 50, base64(binary_blob(random, 6), 0), sender % 50);
    if (random() % 4 != 0)
        h += fmt::format("ARC-Seal: i=1; a=rsa-sha256; t=17{}; cv=none; d=example{}.org; s=arc;\r\n"
                         "\tb={}",
                         random() % 100000000, sender % 50, base64(binary_blob(random, 256), 70));
    h += fmt::format(
        "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example{}.org; "
        "s=s1;\r\n\th=from:to:subject:date:message-id:references;\r\n\tbh={};\r\n\tb={}",
        sender % 50, base64(binary_blob(random, 32), 0), base64(binary_blob(random, 256), 70));

    // The sender's name in one of several charsets, sometimes plain.
    const auto& name_phrase = all_phrases[random() % all_phrases.size()];
    std::string from_name = random() % 3 == 0 ? fmt::format("\"Sender {}\"", sender)
                                              : encoded_word(name_phrase, random() % 2 == 0);
    h += fmt::format("From: {} <person{}@example{}.org>\r\n", from_name, sender, sender % 50);
    h += "To: Alice <alice@wrenhollow.test>";
    for (int cc = 0, n = static_cast<int>(random() % 4); cc < n; ++cc)
        h += fmt::format(",\r\n\t\"Colleague {}\" <c{}@example.com>", cc, random() % 1000);
    h += "\r\n";
    if (random() % 5 == 0)
        h += "Cc: team@example.com, =?UTF-8?Q?J=C3=B6rg?= <joerg@example.de>\r\n";

    const auto& subject_phrase = all_phrases[static_cast<std::size_t>(thread) % all_phrases.size()];
    const std::string base_subject = thread % 4 == 0
                                         ? fmt::format("{} #{}", sentence(random, 3), thread)
                                         : encoded_word(subject_phrase, thread % 2 == 0);
    std::string subject = depth == 0 ? base_subject : "Re: " + base_subject;
    if (list_mail)
        subject = fmt::format("[list-{}] {}", thread % 20, subject);
    h += "Subject: " + subject + "\r\n";

    // Dates: most well formed, some in old or broken forms, a few missing.
    switch (index % 50) {
    case 7:
        h += fmt::format("Date: {} Nov 2026 {:02}:{:02}\r\n", day, hour, index % 60);
        break;
    case 19:
        h += "Date: Tuesday, 32 Foo 20xx 25:61:00 +9999\r\n";
        break;
    case 31:
        break;
    case 43:
        h += fmt::format("Date: Mon, {} Nov 26 {:02}:{:02}:00 EST\r\n", day, hour, index % 60);
        break;
    default:
        h += fmt::format("Date: Mon, {} Nov 2026 {:02}:{:02}:{:02} {}\r\n", day, hour, index % 60,
                         random() % 60, index % 3 == 0 ? "+0100" : "-0800");
    }
    h += fmt::format("Message-ID: <t{}.m{}@lists.example.org>\r\n", thread, depth);
    if (depth > 0) {
        h += fmt::format("In-Reply-To: <t{}.m{}@lists.example.org>\r\n", thread, depth - 1);
        h += "References:";
        for (int k = 0; k < depth; ++k)
            h += fmt::format(" <t{}.m{}@lists.example.org>\r\n", thread, k);
        h.resize(h.size() - 2);
        h += "\r\n";
    }
    if (list_mail)
        h += fmt::format("List-Id: Discussion {} <list-{}.lists.example.org>\r\n"
                         "List-Unsubscribe: <mailto:leave-{}@lists.example.org>, "
                         "<https://lists.example.org/u/{}>\r\nList-Unsubscribe-Post: "
                         "List-Unsubscribe=One-Click\r\nPrecedence: list\r\n",
                         thread % 20, thread % 20, thread % 20, random() % 1000000);
    if (index % 37 == 5)
        h += "This line is no header at all\r\nX-Broken:\r\nX-Raw-8bit: \xc3\xa9t\xe9\r\n";
    if (index % 41 == 9)
        h += "X-Very-Long: " + std::string(1500, 'x') + "\r\n";
    h += "MIME-Version: 1.0\r\nX-Mailer: Mailer 4.2\r\n";

    // Sizes: most mail is small, a few carry large attachments (1 KB to 2 MB).
    const auto roll = random() % 1000;
    std::size_t text_size = 300 + random() % 3000;
    std::size_t attachment = 0;
    if (roll < 150)
        text_size = 4000 + random() % 30000;
    else if (roll < 230)
        attachment = 8000 + random() % 60000;
    else if (roll < 250)
        attachment = 60000 + random() % 400000;
    else if (roll < 254)
        attachment = 500000 + random() % 1'000'000;
    const bool html = random() % 2 == 0;
    const auto text = text_lines(random, text_size);
    const auto& body_phrase = all_phrases[random() % all_phrases.size()];

    std::string body;
    std::string type;
    if (!html && attachment == 0) {
        type = fmt::format("text/plain; charset=\"{}\"; format=flowed", body_phrase.charset);
        h += "Content-Transfer-Encoding: 8bit\r\n";
        body = body_phrase.bytes + "\r\n\r\n" + text;
    } else {
        const auto inner = fmt::format("alt-{}-{:x}", index, random());
        std::string alternative = fmt::format(
            "--{}\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Transfer-Encoding: quoted-printable\r\n\r\n{}\r\n--{}\r\n"
            "Content-Type: text/html; charset=utf-8\r\n"
            "Content-Transfer-Encoding: quoted-printable\r\n\r\n{}\r\n--{}--\r\n",
            inner, quoted_printable(text), inner, quoted_printable(html_of(text)), inner);
        if (attachment == 0) {
            type = fmt::format("multipart/alternative; boundary=\"{}\"", inner);
            body = "This is a multi-part message in MIME format.\r\n\r\n" + alternative;
        } else {
            const auto outer = fmt::format("mixed-{}-{:x}", index, random());
            type = fmt::format("multipart/mixed; boundary=\"{}\"", outer);
            body =
                fmt::format("--{}\r\nContent-Type: multipart/alternative; boundary=\"{}\"\r\n\r\n"
                            "{}\r\n",
                            outer, inner, alternative);
            const char* kinds[][2] = {{"application/pdf", "report.pdf"},
                                      {"image/jpeg", "IMG_2041.jpg"},
                                      {"application/vnd.openxmlformats-officedocument."
                                       "spreadsheetml.sheet",
                                       "Zahlen Übersicht.xlsx"},
                                      {"image/png", "screenshot.png"}};
            const auto parts = 1 + static_cast<int>(random() % 3);
            for (int p = 0; p < parts; ++p) {
                const auto* kind = kinds[random() % 4];
                const std::string file = kind[1];
                const bool encoded_name = file.find('\xc3') != std::string::npos;
                body += fmt::format(
                    "--{}\r\nContent-Type: {}; name=\"{}\"\r\nContent-Disposition: attachment; "
                    "{}\r\nContent-Transfer-Encoding: base64\r\n\r\n{}",
                    outer, kind[0], encoded_name ? "=?UTF-8?Q?Zahlen_=C3=9Cbersicht.xlsx?=" : file,
                    encoded_name ? "filename*=utf-8''Zahlen%20%C3%9Cbersicht.xlsx"
                                 : "filename=\"" + file + "\"",
                    base64(binary_blob(random, attachment / static_cast<std::size_t>(parts))));
            }
            body += "--" + outer + "--\r\n";
        }
    }
    h += "Content-Type: " + type + "\r\n";
    return h + "\r\n" + body;
}

// Writes `count` messages into a maildir's "cur", owned by `uid`:`gid`; returns their bytes.
inline std::uint64_t write_maildir(const std::filesystem::path& maildir, int count, uid_t uid,
                                   gid_t gid)
{
    namespace fs = std::filesystem;
    for (const auto* sub : {"cur", "new", "tmp"})
        fs::create_directories(maildir / sub);
    std::uint64_t total = 0;
    for (int i = 0; i < count; ++i) {
        const auto text = realistic_message(i);
        total += text.size();
        // Named the way a delivery names its files: seconds, microseconds and process id vary
        // from file to file. Names that differ only in a counter in their middle and share
        // their tail make Dovecot's table of file names collide, and every SELECT then costs
        // it a third of a second on 10,000 files: the benchmark would time that server quirk
        // instead of the client. The sizes in the name spare the server reading each file
        // for them (CRLF line ends, so the size and the virtual size agree).
        const auto name = maildir / "cur" /
                          fmt::format("{}.M{}P{}.bench,S={},W={}:2,{}", 1'700'000'000 + i * 37,
                                      (i * 7919 + 13) % 1'000'000, 1000 + (i * 31) % 30'000,
                                      text.size(), text.size(), i % 3 == 0 ? "" : "S");
        std::ofstream(name, std::ios::binary) << text;
        (void)::chown(name.c_str(), uid, gid);
    }
    for (const auto* sub : {"", "cur", "new", "tmp"})
        (void)::chown((maildir / sub).c_str(), uid, gid);
    return total;
}

} // namespace wh::bench
