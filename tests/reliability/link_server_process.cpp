// The stand-in host's link server in a process of its own, for cases that
// kill the server outright (TerminateProcess: no close, no goodbye).
//
//   reliability_link_server READY_EVENT PARENT_PID EVENTS pipe|tcp
//
// Serves the standard pipe ("pipe") or only TCP on the loopback with its
// ports published in the registry ("tcp"). Every connection gets EVENTS
// event messages (data 1, 2, ...) right after its OpenReply, then nothing
// more, so that the client's read is left pending. Sets the named event once
// it listens; ends when killed, or when its parent process ends.
#include "link_server.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: reliability_link_server READY_EVENT PARENT_PID EVENTS pipe|tcp\n");
        return 2;
    }
    const bool tcp = std::string(argv[4]) == "tcp";
    host::LinkServerOptions options;
    options.pipeName = tcp ? L"-" : L"";
    options.tcp = tcp;
    options.publishPorts = tcp;
    options.tickInterval = std::chrono::milliseconds(0);
    host::LinkServer server(options);

    host::ConnectionScript script;
    script.trigger = host::ScriptTrigger::AfterOpenReply;
    for (uint32_t n = 1, events = static_cast<uint32_t>(std::atoi(argv[3])); n <= events; ++n)
        script.steps.push_back(host::ScriptStep::Write(host::BuildEventMessage(65, n)));
    for (int connection = 0; connection < 64; ++connection) server.ScriptNextConnection(script);
    if (!server.Start()) {
        std::fprintf(stderr, "reliability_link_server: %s\n", server.LastError().c_str());
        return 1;
    }

    HANDLE parent = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(std::atoi(argv[2])));
    HANDLE ready = ::OpenEventA(EVENT_MODIFY_STATE, FALSE, argv[1]);
    if (ready == nullptr || parent == nullptr) return 1;
    ::SetEvent(ready);
    ::CloseHandle(ready);
    ::WaitForSingleObject(parent, INFINITE);
    return 0;
}
