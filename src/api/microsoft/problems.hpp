#pragma once
// Why Microsoft refused a sign-in: the AADSTS codes it names, turned into the few situations the
// user can act on, each with its sentence and, where the organisation's admin has to act, a
// link to the matching section of the Outlook guide.

#include "sync/api_error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wh::api {

enum class SignInProblem : std::uint8_t {
    adminApproval,
    organisationBlocksApp,
    noMailbox,
    conditionalAccess,
    expired,
    accessDenied,
};

// Every number written directly after "AADSTS", in order; an occurrence without digits or with
// a number beyond 64 bits gives nothing.
std::vector<std::uint64_t> aadsts_codes(std::string_view text);

// The first known code decides; without one, the error "access_denied" means accessDenied.
// Code 65001 asks for the admin's consent only while the user signs in interactively; during
// renewal it means the sign-in has lapsed.
std::optional<SignInProblem> classify_sign_in_problem(const std::vector<std::uint64_t>& codes,
                                                      const std::optional<std::string>& error,
                                                      bool interactive);

std::string_view sign_in_problem_sentence(SignInProblem problem);
std::optional<std::string> sign_in_help_link(SignInProblem problem);
sync::ApiError sign_in_problem_error(SignInProblem problem);

} // namespace wh::api
