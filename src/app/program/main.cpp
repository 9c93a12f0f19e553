/*
 * Hands the command line to run_app and returns its result as the exit status.
 */
#include "app/start_up.hpp"

int main(int argc, char** argv)
{
    return wh::app::run_app(argc, argv);
}
