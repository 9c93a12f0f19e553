#include <cstdio>

#include "wh_build_config.hpp"

int main(int, char**)
{
    std::fprintf(stderr, "WrenHollow %s\n", WH_VERSION);
    return 0;
}
