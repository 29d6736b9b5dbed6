// How a program of ours ends when CLI11 stopped its command line: --help
// (the help printed, exit code 0) or a mistake (said on standard error,
// exit code 2, as every program of this project has it).
#pragma once

#include <CLI/CLI.hpp>

inline int UsageExit(const CLI::App& app, const CLI::ParseError& error) {
    const int code = app.exit(error);
    return code == static_cast<int>(CLI::ExitCodes::Success) ? 0 : 2;
}
