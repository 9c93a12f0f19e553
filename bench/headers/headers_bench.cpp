// Header-reading benchmark: times parse_authentication_results, parse_date_header and
// join_encoded_words, which every fetched summary goes through, on values of 64 KB to 8 MB (a
// header literal may hold up to 64 MB): an ordinary header repeated, and the worst cases, an
// Authentication-Results value of nothing but "dkim=pass" without a ";", a Date value of
// nothing but zone names, and a Subject of encoded-word openers that no "?=" closes, read both
// by join_encoded_words alone and by the whole summary; a List-Unsubscribe header of nothing
// but empty targets read by the whole summary, and a mailto target whose query is nothing but
// "&", read into the unsubscribe mail as the subscriptions list does for every list each time
// it is shown. A Subject of encoded words each in the next of forty charsets, read by the
// whole summary, costs what one charset costs. Beside them, the base64 decoding that body parts go
// through, on a part of nothing but padded stretches. A To header of nothing but addresses, read
// by the whole summary. The time per megabyte must stay flat as the value grows: the readers are
// linear.
//
// usage: headers_bench [runs]

#include "common/repeat.hpp"
#include "common/spread.hpp"
#include "core/mailto.hpp"
#include "mime/auth.hpp"
#include "mime/date.hpp"
#include "mime/parts.hpp"
#include "mime/summary.hpp"

#include <algorithm>
#include <cstdlib>
#include <fmt/format.h>
#include <string>
#include <vector>

using wh::bench::median_ms;
using wh::bench::repeat_to;

int main(int argc, char** argv)
{
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const std::pair<const char*, std::string_view> auth_kinds[] = {
        {"auth usual", "mx.example; spf=pass smtp.mailfrom=a@b.example; dkim=pass "
                       "header.d=b.example header.s=s1; dmarc=pass header.from=b.example; "},
        {"auth worst", " dkim=pass"},
    };
    const std::pair<const char*, std::string_view> date_kinds[] = {
        {"date usual", "Fri, 1 Mar 2024 12:00:00 +0200 (CEST) "},
        {"date worst", "CEST "},
    };
    const std::pair<const char*, std::string_view> word_kinds[] = {
        {"words usual", "=?UTF-8?B?w6k=?= =?ISO-8859-1?Q?caf=E9?= plain text "},
        {"words worst", "=?a?B?x"},
    };
    const char* const charsets[] = {
        "iso-8859-3",  "iso-8859-4",  "iso-8859-6", "iso-8859-8", "iso-8859-10", "iso-8859-13",
        "iso-8859-14", "iso-8859-16", "cp1255",     "cp1257",     "cp1258",      "koi8-t",
        "armscii-8",   "georgian-ps", "cp850",      "cp852",      "cp866",       "cp437",
        "cp737",       "cp775",       "cp855",      "cp857",      "cp860",       "cp861",
        "cp862",       "cp863",       "cp864",      "cp865",      "cp869",       "tcvn",
        "viscii",      "koi8-ru",     "hp-roman8",  "mik",        "pt154",       "rk1048",
        "cp1125",      "iso-8859-11", "cp1256",     "iso-8859-2"};
    fmt::print("{:<11} {:>8} {:>10} {:>10}\n", "value", "size", "median ms", "ms per MB");
    for (const std::size_t size : {64u << 10, 1u << 20, 8u << 20}) {
        const double mb = static_cast<double>(size) / (1u << 20);
        for (const auto& [kind, unit] : auth_kinds) {
            const std::string value = "mx" + repeat_to(unit, size);
            const double ms = median_ms(runs, [&] {
                return wh::mime::parse_authentication_results(value).checkedBy.size();
            });
            fmt::print("{:<11} {:>8} {:>10.2f} {:>10.2f}\n", kind, size, ms, ms / mb);
        }
        for (const auto& [kind, unit] : date_kinds) {
            const std::string value = repeat_to(unit, size);
            const double ms = median_ms(
                runs, [&] { return wh::mime::parse_date_header(value).has_value() ? 1u : 0u; });
            fmt::print("{:<11} {:>8} {:>10.2f} {:>10.2f}\n", kind, size, ms, ms / mb);
        }
        for (const auto& [kind, unit] : word_kinds) {
            const std::string value = repeat_to(unit, size);
            const double ms =
                median_ms(runs, [&] { return wh::mime::join_encoded_words(value).size(); });
            fmt::print("{:<11} {:>8} {:>10.2f} {:>10.2f}\n", kind, size, ms, ms / mb);
        }
        const std::string block =
            "From: a@b.example\r\nSubject: " + repeat_to(word_kinds[1].second, size) + "\r\n\r\n";
        const double summary_ms = median_ms(runs, [&] {
            return wh::mime::summarize_message_headers(block, wh::mime::FetchDetails{})
                .subject.size();
        });
        fmt::print("{:<11} {:>8} {:>10.2f} {:>10.2f}\n", "summary", size, summary_ms,
                   summary_ms / mb);
        std::string charset_words;
        for (std::size_t i = 0; charset_words.size() < size; ++i)
            charset_words += fmt::format("=?{}?q?a?= ", charsets[i % std::size(charsets)]);
        const std::string many_charsets =
            "From: a@b.example\r\nSubject: " + charset_words + "\r\n\r\n";
        const double charsets_ms = median_ms(runs, [&] {
            return wh::mime::summarize_message_headers(many_charsets, wh::mime::FetchDetails{})
                .subject.size();
        });
        fmt::print("{:<11} {:>8} {:>10.2f} {:>10.2f}\n", "charsets", size, charsets_ms,
                   charsets_ms / mb);
        const std::string commas =
            "From: a@b.example\r\nList-Unsubscribe: " + repeat_to(",", size) +
            "<https://list.example/u>\r\n\r\n";
        const double commas_ms = median_ms(runs, [&] {
            return wh::mime::summarize_message_headers(commas, wh::mime::FetchDetails{})
                .unsubscribe.has_value();
        });
        fmt::print("{:<11} {:>8} {:>10.2f} {:>10.2f}\n", "unsub ,", size, commas_ms,
                   commas_ms / mb);
        const std::string recipients =
            "To: " + repeat_to("Reader <reader@list.example>, ", size) + "\r\n\r\n";
        const double recipients_ms = median_ms(runs, [&] {
            return wh::mime::summarize_message_headers(recipients, wh::mime::FetchDetails{})
                .to.size();
        });
        fmt::print("{:<11} {:>8} {:>10.2f} {:>10.2f}\n", "to many", size, recipients_ms,
                   recipients_ms / mb);
        wh::core::UnsubscribeInfo unsubscribe;
        unsubscribe.mailto = "mailto:leave@list.example?" + repeat_to("&", size);
        const double mailto_ms = median_ms(runs, [&] {
            return wh::core::parse_unsubscribe_mailto(unsubscribe).mail.subject.size();
        });
        fmt::print("{:<11} {:>8} {:>10.2f} {:>10.2f}\n", "mailto &", size, mailto_ms,
                   mailto_ms / mb);
        const std::string padded = repeat_to("QQ==\r\n", size);
        const double base64_ms = median_ms(runs, [&] {
            return wh::mime::decode_transfer_encoding(padded, std::string("base64")).size();
        });
        fmt::print("{:<11} {:>8} {:>10.2f} {:>10.2f}\n", "base64", size, base64_ms, base64_ms / mb);
    }
    return 0;
}
