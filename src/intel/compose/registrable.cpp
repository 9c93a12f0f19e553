#include "intel/compose/registrable.hpp"

#include "core/records.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <idn2.h>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <unordered_set>
#include <vector>

namespace wh::intel {

namespace {

std::vector<std::string> labels_of(std::string_view host)
{
    const std::string lower = core::to_lower_unicode(host);
    std::vector<std::string> labels;
    std::size_t start = 0;
    while (start <= lower.size()) {
        const std::size_t dot = lower.find('.', start);
        const std::size_t end = dot == std::string::npos ? lower.size() : dot;
        if (end > start)
            labels.push_back(lower.substr(start, end - start));
        if (dot == std::string::npos)
            break;
        start = dot + 1;
    }
    return labels;
}

std::string join_from(const std::vector<std::string>& labels, std::size_t first)
{
    std::string out;
    for (std::size_t i = first; i < labels.size(); ++i) {
        if (!out.empty())
            out += '.';
        out += labels[i];
    }
    return out;
}

// A dotted IPv4 address: four numbers of at most 255. No organisation registers a part of one,
// so the whole address is its own registrable domain; its last two numbers would make
// unrelated machines (10.0.1.20 and 192.168.1.20) count as one.
bool is_ipv4_address(const std::vector<std::string>& labels)
{
    return labels.size() == 4 && std::ranges::all_of(labels, [](const std::string& label) {
               return label.size() <= 3 && std::ranges::all_of(label, [](char c) {
                          return c >= '0' && c <= '9';
                      }) && std::stoi(label) <= 255;
           });
}

// The rules of a public suffix list: plain suffixes, wildcards ("*.ck" kept as "ck") and
// exceptions ("!www.ck" kept as "www.ck").
struct SuffixRules {
    std::unordered_set<std::string> plain;
    std::unordered_set<std::string> wildcard;
    std::unordered_set<std::string> exception;
    // The most labels any stored rule has: a longer tail of a host matches none.
    std::size_t most_labels = 0;

    bool empty() const { return plain.empty() && wildcard.empty() && exception.empty(); }
};

// The ASCII (punycode) spelling of an internationalised rule, lower-cased; none for an ASCII
// rule or one IDNA cannot spell.
std::optional<std::string> ascii_spelling(const std::string& rule)
{
    if (std::ranges::all_of(rule, [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return std::nullopt;
    char* out = nullptr;
    int rc = idn2_to_ascii_8z(rule.c_str(), &out, IDN2_NONTRANSITIONAL);
    if (rc != IDN2_OK)
        rc = idn2_to_ascii_8z(rule.c_str(), &out, IDN2_TRANSITIONAL);
    if (rc != IDN2_OK || out == nullptr)
        return std::nullopt;
    std::string ascii = core::to_lower_unicode(out);
    idn2_free(out);
    return ascii;
}

// The list writes internationalised suffixes in Unicode ("公司.cn"), while hosts in mail
// headers and in parsed links arrive in ASCII ("xn--55qx5d.cn"): each such rule is kept in both
// spellings, or every organisation under the suffix would count as one.
SuffixRules parse_rules(std::string_view text)
{
    SuffixRules rules;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = core::trim_white_space(text.substr(pos, end - pos));
        pos = end + 1;
        if (line.empty() || line.starts_with("//"))
            continue;
        if (const auto blank = line.find_first_of(" \t"); blank != std::string_view::npos)
            line = line.substr(0, blank);
        std::string rule = core::to_lower_unicode(line);
        rules.most_labels =
            std::max<std::size_t>(rules.most_labels, 1 + std::ranges::count(rule, '.'));
        auto& kind = rule.starts_with('!')    ? rules.exception
                     : rule.starts_with("*.") ? rules.wildcard
                                              : rules.plain;
        std::string name = rule.substr(rule.starts_with('!') ? 1 : rule.starts_with("*.") ? 2 : 0);
        if (auto ascii = ascii_spelling(name))
            kind.insert(std::move(*ascii));
        kind.insert(std::move(name));
    }
    return rules;
}

// The number of labels of the public suffix of `labels` under the list's rules; the implicit
// rule "*" makes it at least one. Only the tails no longer than the longest rule are looked
// up: joining every tail of a host of many labels cost its length squared.
std::size_t suffix_length(const SuffixRules& rules, const std::vector<std::string>& labels)
{
    const std::size_t n = labels.size();
    const std::size_t first = n > rules.most_labels ? n - rules.most_labels : 0;
    for (std::size_t i = first; i < n; ++i)
        if (rules.exception.contains(join_from(labels, i)))
            return n - i - 1;
    for (std::size_t i = first; i < n; ++i) {
        const std::string candidate = join_from(labels, i);
        if (i > 0 && rules.wildcard.contains(candidate))
            return n - i + 1;
        if (rules.plain.contains(candidate))
            return n - i;
    }
    return 1;
}

std::string registrable_with(const SuffixRules& rules, std::string_view host)
{
    const auto labels = labels_of(host);
    if (is_ipv4_address(labels))
        return join_from(labels, 0);
    const std::size_t suffix = suffix_length(rules, labels);
    if (labels.size() <= suffix)
        return join_from(labels, 0);
    return join_from(labels, labels.size() - suffix - 1);
}

const SuffixRules* system_rules()
{
    static const std::unique_ptr<const SuffixRules> rules = [] {
        std::ifstream in{std::filesystem::path(system_public_suffix_list), std::ios::binary};
        if (!in)
            return std::unique_ptr<const SuffixRules>();
        std::ostringstream text;
        text << in.rdbuf();
        auto parsed = std::make_unique<SuffixRules>(parse_rules(text.str()));
        if (parsed->empty())
            return std::unique_ptr<const SuffixRules>();
        return std::unique_ptr<const SuffixRules>(std::move(parsed));
    }();
    return rules.get();
}

constexpr std::array<std::string_view, 9> two_level_suffixes = {
    "co.uk", "co.in", "com.au", "co.jp", "com.br", "org.uk", "ac.uk", "gov.in", "net.in"};

} // namespace

std::string registrable_domain_builtin(std::string_view host)
{
    const auto labels = labels_of(host);
    if (labels.size() > 2 && !is_ipv4_address(labels)) {
        const std::string last_two = join_from(labels, labels.size() - 2);
        for (const auto suffix : two_level_suffixes)
            if (last_two == suffix)
                return join_from(labels, labels.size() - 3);
        return last_two;
    }
    return join_from(labels, 0);
}

std::string registrable_domain_with_list(std::string_view host, std::string_view list_text)
{
    const SuffixRules rules = parse_rules(list_text);
    if (rules.empty())
        return registrable_domain_builtin(host);
    return registrable_with(rules, host);
}

std::string unicode_spelling(std::string_view domain)
{
    const std::string lower = core::to_lower_unicode(domain);
    if (lower.find("xn--") == std::string::npos)
        return lower;
    std::string out;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = lower.find('.', start);
        const std::string label = lower.substr(start, dot - start);
        char* decoded = nullptr;
        // Longer labels are not valid names; IDNA refuses them anyway.
        if (label.starts_with("xn--") && label.size() <= IDN2_LABEL_MAX_LENGTH &&
            idn2_to_unicode_8z8z(label.c_str(), &decoded, 0) == IDN2_OK && decoded != nullptr)
            out += core::to_lower_unicode(decoded);
        else
            out += label;
        idn2_free(decoded);
        if (dot == std::string::npos)
            break;
        out += '.';
        start = dot + 1;
    }
    return out;
}

void load_public_suffixes()
{
    (void)system_rules();
}

bool ends_in_listed_suffix(std::string_view host)
{
    const SuffixRules* rules = system_rules();
    if (!rules)
        return true;
    const auto labels = labels_of(host);
    return !labels.empty() &&
           (rules->plain.contains(labels.back()) || rules->wildcard.contains(labels.back()));
}

std::string registrable_domain(std::string_view host)
{
    if (const SuffixRules* rules = system_rules())
        return registrable_with(*rules, host);
    return registrable_domain_builtin(host);
}

} // namespace wh::intel
