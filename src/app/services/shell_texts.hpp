#pragma once
// The tray, menu and notification texts come from the application state's labels; this adds
// the one operation the shell applies to them.

#include "api/state/shell_labels.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace wh::app::services {

using api::brief_count_texts;
using api::default_shell_labels;
using api::PluralLabel;
using api::ShellLabels;

// `label` with every "%lld" replaced by `count` in decimal, then every "%d" likewise. The
// label is only ever searched for these two markers, never used as a format.
std::string format_count_label(std::string_view label, std::uint64_t count);

} // namespace wh::app::services
