// The decoding tap under the traffic log and serve's trace: one decoder for
// every call, whichever thread makes it, and a sink that is handed one whole
// record at a time, in the order of the calls.
#include "decoding_tap.h"

#include "wire_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using host::DecodedField;
using host::DecodedRecord;
using host::LinkTraffic;
using host::TrafficDirection;

LinkTraffic Request(size_t connection, const std::vector<uint8_t>& bytes) {
    return LinkTraffic{{},           connection,  host::LinkTransport::Pipe, TrafficDirection::FromClient,
                       bytes.data(), bytes.size()};
}

const DecodedField* FieldOf(const DecodedRecord& record, const char* name) {
    for (const DecodedField& f : record.fields)
        if (f.name == name) return &f;
    return nullptr;
}

// A definition seen through one call of the tap reads the object data of a
// later call as values: the decoder lives as long as the tap.
TEST(DecodingTap, OneDecoderSeesEveryCall) {
    std::vector<DecodedRecord> records;
    host::DecodingTap decoding([&](DecodedRecord record) { records.push_back(std::move(record)); });
    host::TrafficTap tap = decoding.Tap();
    const double volts = 13.5;
    tap(Request(0, host::BuildDefineDatumRequest(1, 40, "VOLTS", "Volts", host::kDataTypeFloat64, 0.0f, 0)));
    tap(Request(0, host::BuildSetObjectDataRequest(2, 40, 0, 0, 1, 8, &volts)));

    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].type, "SetObjectData");
    const DecodedField* data = FieldOf(records[1], "data");
    ASSERT_NE(data, nullptr);
    EXPECT_TRUE(data->value == DecodedField::Value(std::vector<double>{13.5}));
}

// Taps called from several threads at once: the sink is never called while
// another of its calls runs, every record arrives, and each thread's records
// keep their order.
TEST(DecodingTap, SinkTakesOneRecordAtATimeInOrder) {
    constexpr size_t kThreads = 4;
    constexpr uint32_t kEach = 300;
    std::atomic<int> inSink{0};
    std::atomic<int> overlaps{0};
    std::vector<std::vector<uint32_t>> eventIds(kThreads);  // written by the sink alone
    host::DecodingTap decoding([&](DecodedRecord record) {
        if (inSink.fetch_add(1) != 0) overlaps.fetch_add(1);
        // A sink that takes a moment, so that an unguarded second call would meet it.
        for (int i = 0; i < 20; ++i) std::this_thread::yield();
        const DecodedField* id = FieldOf(record, "eventId");
        if (id && record.connection < kThreads) eventIds[record.connection].push_back(std::get<uint32_t>(id->value));
        inSink.fetch_sub(1);
    });
    host::TrafficTap tap = decoding.Tap();

    std::vector<std::thread> threads;
    for (size_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&tap, t] {
            for (uint32_t i = 0; i < kEach; ++i) tap(Request(t, host::BuildSubscribeEventRequest(i + 1, i, "1sec")));
        });
    }
    for (std::thread& thread : threads) thread.join();

    EXPECT_EQ(overlaps.load(), 0);
    for (size_t t = 0; t < kThreads; ++t) {
        ASSERT_EQ(eventIds[t].size(), kEach) << "thread " << t;
        for (uint32_t i = 0; i < kEach; ++i) ASSERT_EQ(eventIds[t][i], i) << "thread " << t;
    }
}

}  // namespace
