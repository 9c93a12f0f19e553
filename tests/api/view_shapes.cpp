// Prints the shape of every command's result, {"command name": shape, ...}, from the same
// descriptions the result writer uses. The interface's test of its imitation of the backend
// reads it, so the imitation cannot drift from the real answers.

#include "api/commands/table.hpp"

#include <cstdio>
#include <nlohmann/json.hpp>

int main()
{
    auto shapes = nlohmann::json::object();
    for (const auto& row : wh::api::command_table())
        shapes[std::string(row.name)] = row.result_shape();
    std::puts(shapes.dump(2).c_str());
    return 0;
}
