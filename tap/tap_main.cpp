// simlink-tap.exe: sits between any SimLink client and any SimLink server,
// forwards every byte unchanged and writes down what went each way.
#include "tap_command.h"
#include "usage_exit.h"

int main(int argc, char** argv) {
    CLI::App app{"SimLink tap: between a SimLink client and its server, every record both ways written down",
                 "simlink-tap"};
    return RunCommandLine<tap::TapCommand>(app, argc, argv, tap::AddTapOptions, tap::RunTap);
}
