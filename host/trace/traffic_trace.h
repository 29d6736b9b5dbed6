// `simhost serve --trace`: every link record, in both directions, as one
// JSON line the moment the server takes it in or lets it go:
//
//   {"time":0.012041,"connection":0,"via":"pipe","direction":"client-to-host","type":"SubscribeEvent",
//    "code":4026531863,"size":276,"sequence":2,"fields":{"eventId":65,"eventName":"1sec"}}
//
// (one line). "time" is seconds since the trace began; "sequence" is a
// request's (null for a message); "fields" holds every field the decoder
// read, by the client's names, numbers as numbers, texts as strings, bytes
// as hexadecimal text. A record not understood has "understood":false, the
// "problem" and its "firstBytes" in place of the fields. A length prefix the
// server refused is the last line of its connection, which the server then
// closed: not understood, the refusal as its problem, the bytes from the
// prefix on, and "closedByHost":true. Text that is not UTF-8 is written with
// U+FFFD in place of each bad byte.
//
// Threads: the tap may be called from any thread; lock_ guards the decoder
// and the output, so lines are whole and in the order the tap was called.
// Each line is flushed, so a reader following the file sees it at once.
#pragma once

#include "record_decoder.h"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

namespace host {

// One record as its JSON line, without the line's end.
std::string TraceLine(const DecodedRecord& record, std::chrono::steady_clock::time_point start);

class TrafficTrace {
public:
    // Writes to `out`, which stays the caller's and must outlive every
    // server that has the tap.
    explicit TrafficTrace(std::FILE* out) : out_(out), start_(std::chrono::steady_clock::now()) {}

    TrafficTap Tap();

private:
    std::mutex lock_;
    RecordDecoder decoder_;  // guarded by lock_
    std::FILE* const out_;   // written under lock_
    const std::chrono::steady_clock::time_point start_;
};

}  // namespace host
