// The result shape of every row, compiled here once (the table only refers to them).

#include "api/commands/command_list.hpp"
#include "api/commands/table.hpp"
#include "api/views/shape.hpp"

namespace wh::api {

using namespace command_types;

extern const decltype(CommandRow::result_shape) every_result_shape[];
const decltype(CommandRow::result_shape) every_result_shape[] = {
#define WH_ROW(name, Args, Result) &bridge::shape_of<Result>,
    WH_COMMAND_LIST(WH_ROW)
#undef WH_ROW
};

} // namespace wh::api
