// simlink-tap's command line (CLI11) and its run: the options declared in
// one place, their help generated from there.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <string>

namespace tap {

struct TapCommand {
    std::string pipe;     // listen on this pipe name; empty: none
    int port = -1;        // listen on TCP; -1: only when no pipe is given (then a free port)
    std::string address;  // listen address; empty: the loopbacks
    bool remote = false;
    std::string serverPipe;     // the server at this pipe name
    std::string serverPort;     // the server at this TCP port
    std::string serverAddress;  // with serverPort: its address (127.0.0.1); with serverPipe: its machine
    uint32_t configIndex = 0xFFFFFFFF;
    std::string trace;  // empty: none; "-": standard output
    std::string text;   // likewise
    int durationS = 0;
    std::string stopFile;
};

void AddTapOptions(CLI::App& app, TapCommand& command);
int RunTap(const TapCommand& command);

}  // namespace tap
