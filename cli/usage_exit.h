// How a program of ours ends when CLI11 stopped its command line: --help
// (the help printed, exit code 0) or a mistake (said on standard error,
// exit code 2, as every program of this project has it).
#pragma once

#include <CLI/CLI.hpp>

inline int UsageExit(const CLI::App& app, const CLI::ParseError& error) {
    const int code = app.exit(error);
    return code == static_cast<int>(CLI::ExitCodes::Success) ? 0 : 2;
}

// The whole of a one-command program: `add(app, options)` declares its
// options, the command line is parsed into them, and `run(options)` gives
// the exit code (or UsageExit does, for --help or a mistake). Options are
// "--name" only, as everywhere here: a path such as /tmp/x (under Wine) is
// an argument, not a Windows-style option.
template <class Options, class Add, class Run>
int RunCommandLine(CLI::App& app, int argc, char** argv, Add add, Run run) {
    app.allow_windows_style_options(false);
    Options options;
    add(app, options);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        return UsageExit(app, error);
    }
    return run(options);
}
