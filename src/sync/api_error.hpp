#pragma once
// The error a command hands the interface: one sentence for the user and, when there is a
// guide page about it, that page's address. The engine's jobs use it for failures that reach a
// command directly.

#include <optional>
#include <string>
#include <utility>

namespace wh::sync {

struct ApiError {
    std::string message;
    std::optional<std::string> help;

    ApiError() = default;
    explicit ApiError(std::string sentence, std::optional<std::string> help_address = std::nullopt)
        : message(std::move(sentence)), help(std::move(help_address))
    {
    }

    bool operator==(const ApiError&) const = default;
};

} // namespace wh::sync
