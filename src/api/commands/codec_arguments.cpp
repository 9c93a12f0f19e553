// The argument decoder of every row's argument record, compiled here once (the table only
// refers to them).

#include "api/commands/command_list.hpp"
#include "api/commands/decoder.hpp"
#include "api/commands/table.hpp"

namespace wh::api {

using namespace command_types;

extern const decltype(CommandRow::argument_error) every_argument_decoder[];
const decltype(CommandRow::argument_error) every_argument_decoder[] = {
#define WH_ROW(name, Args, Result) &bridge::argument_error<Args>,
    WH_COMMAND_LIST(WH_ROW)
#undef WH_ROW
};

} // namespace wh::api
