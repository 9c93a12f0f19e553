#include "mcp/server_mode.hpp"
#include "wh_build_config.hpp"

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

int main(int argc, char** argv)
{
    if (argc > 1 && std::string_view(argv[1]) == "--mcp")
        return wh::mcp::run_server_mode(std::vector<std::string>(argv, argv + argc));
    std::fprintf(stderr, "WrenHollow %s\n", WH_VERSION);
    return 0;
}
