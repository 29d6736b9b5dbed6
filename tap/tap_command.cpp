#include "tap_command.h"

#include "tap.h"

#include "config.h"
#include "stop_condition.h"
#include "widen.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace tap {
namespace {

using File = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

// "-" is standard output; any other name a file made anew. False, said on
// standard error, when the file cannot be made.
bool OpenOutput(const std::string& name, const char* what, File& file, std::FILE** out) {
    if (name.empty()) return true;
    if (name == "-") {
        *out = stdout;
        return true;
    }
    file.reset(::_wfopen(Widen(name).c_str(), L"wb"));
    if (!file) {
        std::fprintf(stderr, "simlink-tap: cannot write the %s to %s: %s\n", what, name.c_str(), std::strerror(errno));
        return false;
    }
    *out = file.get();
    return true;
}

ServerTarget TargetOf(const TapCommand& c) {
    ServerTarget target;
    target.remote = c.remote;
    target.configIndex = c.configIndex;
    if (!c.serverPipe.empty()) {
        target.kind = ServerTarget::Kind::Pipe;
        target.address = Widen(c.serverAddress);
        target.port = Widen(c.serverPipe);
    } else if (!c.serverPort.empty()) {
        target.kind = ServerTarget::Kind::Tcp;
        target.address = Widen(c.serverAddress.empty() ? "127.0.0.1" : c.serverAddress);
        target.port = Widen(c.serverPort);
    }
    return target;
}

}  // namespace

void AddTapOptions(CLI::App& app, TapCommand& c) {
    app.add_option("--pipe", c.pipe, "listen on the pipe \\\\.\\pipe\\NAME (a name of the tap's own)")
        ->type_name("NAME");
    app.add_option("--port", c.port, "listen on this TCP port, 0 for a free one (default: 0 when no --pipe is given)")
        ->type_name("PORT")
        ->check(CLI::Range(0, 65535).description(""));
    app.add_option("--address", c.address, "listen on this address only (default: 127.0.0.1 and ::1)")
        ->type_name("ADDRESS");
    app.add_flag("--remote", c.remote,
                 "allow other machines: a listening or server address that is not this machine's, and remote "
                 "clients of the pipe");
    auto* serverPipe =
        app.add_option("--server-pipe", c.serverPipe, "the server is at this pipe name (on --server-address's machine)")
            ->type_name("NAME");
    auto* serverPort =
        app.add_option("--server-port", c.serverPort, "the server is at this TCP port of --server-address")
            ->type_name("PORT")
            ->excludes(serverPipe);
    app.add_option("--server-address", c.serverAddress,
                   "the server's address (TCP, default 127.0.0.1) or machine (pipe, default this one)")
        ->type_name("ADDRESS");
    app.add_option("--config-index", c.configIndex,
                   "without --server-pipe or --server-port: reach the server as a client opened with this "
                   "configuration index does (default 4294967295: no SimLink.cfg, the standard pipe, then the "
                   "published ports)")
        ->type_name("N")
        ->excludes(serverPipe)
        ->excludes(serverPort);
    app.add_option("--trace", c.trace, "write one JSON line per record, both directions, to FILE (replaced) or -")
        ->type_name("FILE|-");
    app.add_option("--text", c.text, "write the records as readable lines to FILE (replaced) or -")
        ->type_name("FILE|-");
    app.add_option("--duration-s", c.durationS, "stop after this many seconds (standard input is then not read)")
        ->type_name("S")
        ->check(CLI::Range(1, 86400 * 365).description(""));
    app.add_option("--stop-file", c.stopFile, "stop once this file exists (standard input is then not read)")
        ->type_name("PATH");
    app.footer(
        "Without --duration-s or --stop-file it runs until standard input ends or reads \"stop\".\n"
        "A line on standard error says when each connection reaches its server and when and why it ends.");
}

int RunTap(const TapCommand& c) {
    TapOptions options;
    options.listen.pipe = Widen(c.pipe);
    options.listen.tcp = c.port >= 0 || c.pipe.empty();
    options.listen.port = static_cast<uint16_t>(c.port < 0 ? 0 : c.port);
    options.listen.address = Widen(c.address);
    options.listen.remote = c.remote;
    options.server = TargetOf(c);
    options.log = stderr;

    if (!c.address.empty() && !IsLocalAddress(options.listen.address, false)) {
        if (!c.remote) {
            std::fprintf(stderr, "simlink-tap: %s is not a loopback address; --remote allows it\n", c.address.c_str());
            return 2;
        }
    }
    if (c.remote)
        std::fprintf(stderr,
                     "simlink-tap: warning: --remote: other machines may connect through this tap, and "
                     "everything they send and receive is written down\n");
    if (options.server.kind == ServerTarget::Kind::AsTheClient && simlink::CheckConfigIndex(c.configIndex) != 0) {
        std::fprintf(stderr, "simlink-tap: no SimLink.cfg has a section for configuration index %u\n",
                     static_cast<unsigned>(c.configIndex));
        return 2;
    }
    File traceFile(nullptr, std::fclose), textFile(nullptr, std::fclose);
    if (!OpenOutput(c.trace, "trace", traceFile, &options.trace) ||
        !OpenOutput(c.text, "text", textFile, &options.text))
        return 2;

    int exitCode = 0;
    {
        Tap tap(options);
        std::string error;
        if (!tap.Start(&error)) {
            std::fprintf(stderr, "simlink-tap: %s\n", error.c_str());
            exitCode = 1;
        } else {
            std::printf("simlink-tap: listening on %s\nready\n", tap.listener().Describe().c_str());
            std::fflush(stdout);
            StopCondition(c.durationS, c.stopFile).Wait();
            tap.Stop();
            std::printf("connections %zu\n", tap.Account().accepted);
        }
    }
    return exitCode;
}

}  // namespace tap
