// simlink-tap.exe: sits between any SimLink client and any SimLink server,
// forwards every byte unchanged and writes down what went each way.
#include "tap_command.h"
#include "usage_exit.h"

int main(int argc, char** argv) {
    CLI::App app{"SimLink tap: between a SimLink client and its server, every record both ways written down",
                 "simlink-tap"};
    app.allow_windows_style_options(false);  // as simhost: "/x" is an argument
    tap::TapCommand command;
    tap::AddTapOptions(app, command);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        return UsageExit(app, error);
    }
    return tap::RunTap(command);
}
