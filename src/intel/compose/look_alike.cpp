/*
 * Folds names so that spellings which look the same become equal, and counts the edits between
 * names, so that a domain can be held against one it may imitate. The shorter overloads of the
 * domain test work out the folded form they were not given and pass it on to the four-argument
 * one, which decides. There equal folded forms settle the matter first, and only then are the
 * unfolded first labels compared for a single edit.
 */
#include "intel/compose/look_alike.hpp"

#include "core/records.hpp"
#include "core/unicode.hpp"

#include <algorithm>
#include <vector>

namespace wh::intel {

namespace {

namespace unicode = core::unicode;

std::u32string code_points(std::string_view text)
{
    std::u32string out;
    for (std::size_t pos = 0; pos < text.size();) {
        const auto decoded = unicode::decode_at(text, pos);
        out += decoded.cp;
        pos += decoded.len;
    }
    return out;
}

// Goes left to right without overlap and does not read a replacement again, so "vvv" becomes "wv".
// `from` must not be empty: an empty one is found at `pos` each time and the loop would not end.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to)
{
    std::string out;
    std::size_t pos = 0;
    while (true) {
        const std::size_t hit = text.find(from, pos);
        if (hit == std::string_view::npos)
            break;
        out.append(text, pos, hit - pos);
        out += to;
        pos = hit + from.size();
    }
    out.append(text, pos);
    return out;
}

std::string_view after_first_label(std::string_view domain)
{
    const auto dot = domain.find('.');
    return dot == std::string_view::npos ? std::string_view() : domain.substr(dot);
}

struct Homoglyph {
    char32_t letter;
    char latin;
};

// Lower-case letters of other alphabets that print as a Latin letter: a name spelled with
// them ("ехаmple" in Cyrillic) reads as the Latin one however many of them it holds.
constexpr Homoglyph homoglyphs[] = {
    {U'\u0430', 'a'}, {U'\u0435', 'e'}, {U'\u0456', 'i'}, {U'\u0458', 'j'}, {U'\u043E', 'o'},
    {U'\u0440', 'p'}, {U'\u0441', 'c'}, {U'\u0443', 'y'}, {U'\u0445', 'x'}, {U'\u0455', 's'},
    {U'\u0501', 'd'}, {U'\u04BB', 'h'}, {U'\u04CF', 'l'}, {U'\u051B', 'q'}, {U'\u051D', 'w'},
    {U'\u0261', 'g'}, {U'\u0131', 'i'}, {U'\u03B1', 'a'}, {U'\u03BF', 'o'}, {U'\u03BD', 'v'},
    {U'\u03C1', 'p'}, {U'\u03B9', 'i'}, {U'\u03C5', 'u'}, {U'\u03C7', 'x'}, {U'\u03F2', 'c'},
};

} // namespace

std::string with_latin_homoglyphs(std::string text)
{
    if (std::ranges::all_of(text, [](char c) { return (c & 0x80) == 0; }))
        return text;
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const auto decoded = unicode::decode_at(text, pos);
        const auto* found = std::ranges::find(homoglyphs, decoded.cp, &Homoglyph::letter);
        if (found != std::end(homoglyphs))
            out += found->latin;
        else
            out.append(text, pos, decoded.len);
        pos += decoded.len;
    }
    return out;
}

std::string look_alike_form(std::string_view text)
{
    // Lower-casing has to come first, since the homoglyph table holds lower-case letters only, and
    // homoglyphs before pairs, so that two Greek "ν" become "vv" and then "w". The loop below
    // takes "rnai1" on from "mai1" to "mall", which is also the form of "mail".
    std::string form = replace_all(
        replace_all(with_latin_homoglyphs(core::to_lower_unicode(text)), "rn", "m"), "vv", "w");
    for (char& c : form) {
        if (c == '1' || c == 'i')
            c = 'l';
        else if (c == '0')
            c = 'o';
    }
    return form;
}

std::size_t edit_distance(std::string_view a_text, std::string_view b_text)
{
    const auto a = code_points(a_text);
    const auto b = code_points(b_text);
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j)
        row[j] = j;
    // Once round i is done, row[j] is the distance between the first i code points of `a` and the
    // first j of `b`. `diagonal` keeps the value row[j - 1] had before this round overwrote it.
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            row[j] =
                std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

bool one_edit_apart(std::string_view a_text, std::string_view b_text)
{
    // A code point takes one to four bytes: texts this far apart in bytes differ by more than one
    // code point, and a long one is never decoded for the comparison.
    if (a_text.size() > 4 * (b_text.size() + 1) || b_text.size() > 4 * (a_text.size() + 1))
        return false;
    auto a = code_points(a_text);
    auto b = code_points(b_text);
    if (a.size() < b.size())
        std::swap(a, b);
    if (a.size() - b.size() > 1)
        return false;
    std::size_t same = 0;
    while (same < b.size() && a[same] == b[same])
        ++same;
    // Equal lengths leave only a changed code point: skip it in both and the rest must match.
    // Identical texts have `same` at the end and give false, being no edit apart.
    if (a.size() == b.size())
        return same < a.size() && std::equal(a.begin() + same + 1, a.end(), b.begin() + same + 1);
    // One more code point in `a`: it must be the one at the first difference.
    return std::equal(a.begin() + same + 1, a.end(), b.begin() + same);
}

std::string_view first_label(std::string_view domain)
{
    return domain.substr(0, domain.find('.'));
}

bool imitates_domain(std::string_view domain, std::string_view known)
{
    return imitates_domain(domain, look_alike_form(domain), known);
}

bool imitates_domain(std::string_view domain, std::string_view domain_form, std::string_view known)
{
    return imitates_domain(domain, domain_form, known, look_alike_form(known));
}

// A domain equal to `known` gives true too, so a caller that means some other domain has to
// compare the two itself.
bool imitates_domain(std::string_view domain, std::string_view domain_form, std::string_view known,
                     std::string_view known_form)
{
    if (known_form == domain_form)
        return true;
    const std::string_view known_label = first_label(known);
    // What follows the first label must match exactly, unfolded. "harbur.example" imitates
    // "harbor.example", one edit away with six letters; "cat.example" does not imitate
    // "car.example", whose label has only three.
    return after_first_label(known) == after_first_label(domain) &&
           unicode::char_count(known_label) >= 5 &&
           one_edit_apart(first_label(domain), known_label);
}

} // namespace wh::intel
