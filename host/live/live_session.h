// `simhost live`: the stand-in simulator around a gauge module, with its
// panel, variables, battery, clock, link traffic and module on a page in
// the browser, and the module reloaded in place when its file is rebuilt.
//
// Threads and who owns what:
//  - the main loop (the thread that calls RunLive) owns the simulator: the
//    panel system and the module, the main window and its in-process link,
//    the clock, the watcher and the recorder. The module is entered only
//    from it.
//  - the HTTP server's I/O thread owns the sockets. An action from the page
//    is handed to the main loop through the action queue (its own lock, and
//    an event that wakes the loop); the loop answers it through the action's
//    reply. The loop publishes the state, the panel's pictures, the link's
//    records, the battery's samples and the module's story to the event
//    stream; it never waits for the network.
//  - the link server's threads record the link and call the traffic tap
//    (TrafficLog has its own lock); the loop takes the records each turn.
//
// The page's actions (POST /action, a JSON object whose "do" names it):
//   {"do":"click","gauge":G,"x":X,"y":Y}      at gauge pixel (X, Y)
//   {"do":"set","name":N,"value":V}           a named variable (V a number or "nan")
//   {"do":"voltage","value":V}                the battery's voltage
//   {"do":"load","value":V}                   volts the battery loses per event
//   {"do":"event"}                            one "1sec" event
//   {"do":"clock","running":B,"rate":R}       run or pause the clock, R events a second
//   {"do":"record","on":B}                    start a recording, or end it and get
//                                             its scenario ({"scenario": TEXT})
// Events to the page: "state", "module", "frame" (retained), "traffic" and
// "sample" (as they happen); see page/page.js for their fields.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

namespace host::live {

struct LiveOptions {
    std::wstring modulePath;   // the watched file
    uint16_t port = 0;         // 0: chosen by the system
    double startVolts = 12.0;
    int clockRate = 1;         // events a second while the clock runs
    bool clockRunning = false;
    std::function<bool()> stopRequested;  // asked at every turn of the main loop
    // Called with the page's address once the server listens (--open).
    std::function<void(const std::string& url)> listening;
};

// Runs until stopRequested says so; the exit code: 0, or 1 when the server
// or the simulator could not start (the reason on `err`). The page's
// address is the first line on `out`.
int RunLive(const LiveOptions& options, std::FILE* out, std::FILE* err);

}  // namespace host::live
