// When a long-running command (simhost serve and live, simlink-tap) is to
// stop: after --duration-s seconds, once the --stop-file is there, or, with
// neither given, when standard input ends or reads "stop".
#pragma once

#include <chrono>
#include <string>

class StopCondition {
public:
    // durationS 0 is no deadline; an empty stopFile is none (UTF-8).
    StopCondition(int durationS, const std::string& stopFile);

    // True once the deadline has passed or the stop file is there. The file
    // is looked for at most every 50 ms, so a caller may ask in a busy loop.
    bool Due();
    // Returns when the command is to stop, standard input read only when
    // neither a deadline nor a stop file was given.
    void Wait();

private:
    const bool hasDeadline_;
    const std::chrono::steady_clock::time_point deadline_;
    const std::wstring stopFile_;  // UTF-16, for the system call
    std::chrono::steady_clock::time_point nextLook_;
};
