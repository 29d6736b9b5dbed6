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
// Threads: the tap may be called from any thread; DecodingTap hands over one
// record at a time, in the order of the calls, so each line is written whole
// and in that order. Each line is flushed, so a reader following the file
// sees it at once.
#pragma once

#include "decoding_tap.h"
#include "record_decoder.h"

#include <chrono>
#include <cstdio>
#include <string>

namespace host {

// One record as its JSON line, without the line's end.
std::string TraceLine(const DecodedRecord& record, std::chrono::steady_clock::time_point start);

class TrafficTrace {
public:
    // Writes to `out`, which stays the caller's and must outlive every
    // server that has the tap.
    explicit TrafficTrace(std::FILE* out) : out_(out), start_(std::chrono::steady_clock::now()) {}

    TrafficTap Tap() { return decoding_.Tap(); }

private:
    // The sink: under the decoding tap's lock.
    void Write(const DecodedRecord& record);

    std::FILE* const out_;  // written by Write alone
    const std::chrono::steady_clock::time_point start_;
    // Declared last: its sink uses the members above.
    DecodingTap decoding_{[this](DecodedRecord record) { Write(record); }};
};

}  // namespace host
