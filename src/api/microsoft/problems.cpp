/*
 * Turns the codes and the error name of a refusal into one problem, and that problem into the
 * sentence and link shown for it. aadsts_codes pulls numbers out of free text,
 * classify_sign_in_problem picks the problem that decides, and sign_in_problem_error joins wording
 * and link. When nothing is recognised, classification gives nullopt and leaves the fallback to
 * its caller. No state is kept between calls, so the only order is that of passing one result to
 * the next.
 */
#include "api/microsoft/problems.hpp"

#include "imap/errors.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

namespace wh::api {

namespace {

using P = SignInProblem;

// 65001 is decided by the caller, since its meaning depends on how the sign-in runs.
constexpr std::uint64_t consent_code = 65001;

// The row count is written out: an extra row fails to compile, while a missing one would leave a
// trailing {0, adminApproval} that matches code 0. Row order is free, because each code stands
// here once.
constexpr std::array<std::pair<std::uint64_t, SignInProblem>, 29> known_codes{{
    {50020, P::organisationBlocksApp},
    {50076, P::expired},
    {50078, P::expired},
    {50079, P::expired},
    {50097, P::conditionalAccess},
    {50105, P::organisationBlocksApp},
    {50133, P::expired},
    {50158, P::conditionalAccess},
    {50173, P::expired},
    {53000, P::conditionalAccess},
    {53001, P::conditionalAccess},
    {53002, P::conditionalAccess},
    {53003, P::conditionalAccess},
    {53004, P::conditionalAccess},
    {65004, P::accessDenied},
    {65005, P::organisationBlocksApp},
    {70008, P::expired},
    {70043, P::expired},
    {90094, P::adminApproval},
    {90095, P::adminApproval},
    {500011, P::noMailbox},
    {500014, P::organisationBlocksApp},
    {530003, P::conditionalAccess},
    {530032, P::conditionalAccess},
    {650052, P::noMailbox},
    {700016, P::organisationBlocksApp},
    {700082, P::expired},
    {7000112, P::organisationBlocksApp},
    {consent_code, P::adminApproval},
}};

std::optional<std::string_view> anchor(SignInProblem problem)
{
    switch (problem) {
    case P::adminApproval:
        return "admin-approval";
    case P::organisationBlocksApp:
        return "organisation-blocks-app";
    case P::noMailbox:
        return "no-mailbox";
    case P::conditionalAccess:
        return "conditional-access";
    case P::expired:
    case P::accessDenied:
        break;
    }
    return std::nullopt;
}

} // namespace

std::vector<std::uint64_t> aadsts_codes(std::string_view text)
{
    constexpr std::string_view marker = "AADSTS";
    std::vector<std::uint64_t> codes;
    // "AADSTS50076: x AADSTS53003" gives {50076, 53003}. The search resumes right behind the
    // marker, so a marker without digits is passed over and can't stall the loop.
    for (auto at = text.find(marker); at != std::string_view::npos;
         at = text.find(marker, at + marker.size())) {
        std::size_t pos = at + marker.size();
        std::uint64_t value = 0;
        bool any = false;
        bool fits = true;
        for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
            const auto digit = static_cast<std::uint64_t>(text[pos] - '0');
            // Tests before multiplying, since unsigned arithmetic would wrap silently. With value
            // 1844674407370955161 a digit 5 still fits (the 64-bit maximum), while a 6 lowers the
            // limit to 1844674407370955160 and clears fits, which drops the whole number.
            if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
                fits = false;
            else
                value = value * 10 + digit;
            any = true;
        }
        if (any && fits)
            codes.push_back(value);
    }
    return codes;
}

std::optional<SignInProblem> classify_sign_in_problem(const std::vector<std::uint64_t>& codes,
                                                      const std::optional<std::string>& error,
                                                      bool interactive)
{
    for (const auto code : codes) {
        // Answered ahead of the table, whose single row for this code can't tell an interactive
        // sign-in from a renewal.
        if (code == consent_code)
            return interactive ? P::adminApproval : P::expired;
        const auto* found = std::find_if(known_codes.begin(), known_codes.end(),
                                         [code](const auto& row) { return row.first == code; });
        if (found != known_codes.end())
            return found->second;
    }
    // Reached only when no code was known, so a code outranks the error name: {53003} with
    // "access_denied" is conditionalAccess.
    if (error && *error == "access_denied")
        return P::accessDenied;
    return std::nullopt;
}

std::string_view sign_in_problem_sentence(SignInProblem problem)
{
    switch (problem) {
    case P::adminApproval:
        return "Your organisation's IT admin has to approve WrenHollow before this account can "
               "sign in. Learn More has what to send them.";
    case P::organisationBlocksApp:
        return "Your organisation doesn't let WrenHollow sign in to this account. Its IT admin "
               "can allow it.";
    case P::noMailbox:
        return "This account has no Microsoft 365 mailbox to read. Check the address, or ask "
               "your organisation's IT admin.";
    case P::conditionalAccess:
        return "Your organisation's sign-in rules don't allow this sign-in (conditional access "
               "or security defaults). Its IT admin can say what's needed.";
    case P::expired:
        return "Microsoft sign-in has expired. Sign in again.";
    case P::accessDenied:
        return "WrenHollow wasn't given access to the mailbox. Sign in again and accept what it "
               "asks for: reading and sending mail.";
    }
    // Reached only by a value outside the enumerators. The switch has no default, so compilers can
    // warn when a new problem lacks its sentence.
    return "Microsoft sign-in has expired. Sign in again.";
}

std::optional<std::string> sign_in_help_link(SignInProblem problem)
{
    auto name = anchor(problem);
    if (!name)
        return std::nullopt;
    // The anchor becomes the fragment, as in "/guides/outlook#admin-approval", so it has to match
    // a section name in the guide.
    return std::string(imap::guide_base_address) + "/guides/outlook#" + std::string(*name);
}

sync::ApiError sign_in_problem_error(SignInProblem problem)
{
    return sync::ApiError(std::string(sign_in_problem_sentence(problem)),
                          sign_in_help_link(problem));
}

} // namespace wh::api
