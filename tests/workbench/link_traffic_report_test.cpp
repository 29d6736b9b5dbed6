// The report of link records: one line per record with its fields by name,
// runs that differ only in sequence and varying field folded, a repeated
// group of records folded under one count, and a record not understood shown
// with its size, the reason and its first bytes.
#include "link_traffic_report.h"

#include "case_name.h"
#include "wire_server.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace {

using host::LinkTransport;
using host::TrafficDirection;

// Owns its bytes: the decoder is handed only a pointer and a size, which stay valid as long as the
// case does.
struct Record {
    TrafficDirection direction;
    std::vector<uint8_t> bytes;
    LinkTransport via = LinkTransport::InProcess;
};

Record Sent(std::vector<uint8_t> bytes, LinkTransport via = LinkTransport::InProcess) {
    return {TrafficDirection::FromClient, std::move(bytes), via};
}
Record Received(std::vector<uint8_t> bytes, LinkTransport via = LinkTransport::InProcess) {
    return {TrafficDirection::ToClient, std::move(bytes), via};
}

Record Event(uint32_t eventId, uint32_t tick) { return Received(host::BuildEventMessage(eventId, tick)); }
// Writes one 8-byte element under definition 128, the one kDefine describes. Only the sequence and
// the value vary between calls, which is what lets a row of them fold.
Record Volts(uint32_t sequence, double volts) {
    return Sent(host::BuildSetObjectDataRequest(sequence, 128, 0, 0, 1, 8, &volts));
}
// Has to come before Volts in a case if the value is to print as a number. Without it the decoder
// does not know the type behind definition 128, and 1.0 comes out as the bytes 00 00 00 00 00 00
// f0 3f.
const Record kDefine = Sent(host::BuildDefineDatumRequest(3, 128, "ELECTRICAL BATTERY VOLTAGE", "Volts", 4, 0.0f,
                                                          0xFFFFFFFF));

// Stops just before the value, so each case appends its own ending, such as "1 .. 3 (3 records)".
const std::string kEventLine = "in-process, received EventMessage groupId 0xFFFFFFFF (none) eventId 65 data ";
const std::string kVoltsLine =
    "in-process, sent SetObjectData seq %s definitionId 128 objectId 0 flags 0 elementCount 1 elementSize 8 data ";

// The %s is a plain marker replaced here, not a printf format. The sequence is text because a
// folded run shows a range: "4 .. 5" with "22.05 (2 records)" gives the line for two equal values.
std::string VoltsLine(const std::string& sequence, const std::string& data) {
    std::string line = kVoltsLine;
    line.replace(line.find("%s"), 2, sequence);
    return line + data;
}

// The lines must match the report exactly, in number, order and spacing.
struct ReportCase {
    const char* name;
    std::vector<Record> records;
    std::vector<std::string> lines;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in a failure
// instead of a dump of its bytes.
void PrintTo(const ReportCase& c, std::ostream* os) { *os << c.name; }

class LinkTrafficReportTable : public ::testing::TestWithParam<ReportCase> {};

TEST_P(LinkTrafficReportTable, DescribesTheRecords) {
    // One decoder serves the whole case, since it remembers definitions from earlier records; a
    // new one per record would lose kDefine before the first Volts. Being local, it carries
    // nothing into the next case.
    host::RecordDecoder decoder;
    std::vector<host::DecodedRecord> decoded;
    for (const Record& r : GetParam().records)
        decoded.push_back(decoder.Decode({{}, 0, r.via, r.direction, r.bytes.data(), r.bytes.size()}));
    // All records are decoded before the report is made, because folding compares neighbours and
    // needs the complete sequence.
    EXPECT_EQ(host::workbench::DescribeTraffic(decoded), GetParam().lines);
}

// Forty bytes whose first four words are set and whose rest is 0xAB. Stored little-endian, 40 and
// 26 become 28 00 00 00 and 1a 00 00 00 in the expected line. The type 0xF0000099 is one the
// decoder does not know, and the filler makes it visible where the shown bytes are cut.
const std::vector<uint8_t> kUnknownRequest = [] {
    std::vector<uint8_t> bytes(40, 0xAB);
    const uint32_t head[4] = {40, 26, 0xF0000099, 3};
    std::memcpy(bytes.data(), head, sizeof head);
    return bytes;
}();

// In the group case the definition stands alone, then event and answer alternate: events 1, 2, 3
// pair with sequences 4, 5, 6. They become one heading, "3 times, these 2 in turn:", and two
// indented lines with the ranges 1 .. 3 and 4 .. 6. Event 4 has no answer after it, so it gets its
// own line. Four events in a row are a plain run instead, counted at the line's end. A change of
// event id, link or event name starts a new line. Records not understood show at most 32 bytes,
// with dots if more follow; the 12-byte one appears whole.
INSTANTIATE_TEST_SUITE_P(
    LinkTrafficReport, LinkTrafficReportTable,
    ::testing::Values(
        ReportCase{"EachFieldByNameOverItsLink",
                   {Sent(host::BuildOpenRequest("C:\\m.dll", 1), LinkTransport::Pipe),
                    Received(host::BuildOpenReply(0x101, 1, "C:\\m.dll", 0), LinkTransport::Pipe),
                    Sent(host::BuildSubscribeEventRequest(2, 65, "1sec"), LinkTransport::Tcp6), kDefine},
                   {"pipe, sent Open seq 1 applicationName \"C:\\m.dll\" fixedWords [0, 0x48535400, 4, 0, 0, 0]",
                    "pipe, received OpenReply requestSequence 1 applicationName \"C:\\m.dll\" protocolVersion 26 "
                    "reserved [0, 0, 0, 0, 0, 0] linkId 0x101 connectionIndex 0",
                    "tcp6, sent SubscribeEvent seq 2 eventId 65 eventName \"1sec\"",
                    "in-process, sent DefineDatum seq 3 definitionId 128 datumName \"ELECTRICAL BATTERY VOLTAGE\" "
                    "unitName \"Volts\" dataType 4 (float64) epsilon 0 datumId 0xFFFFFFFF (unassigned)"}},
        ReportCase{"ARunFoldsToItsFirstAndLastValue",
                   {Event(65, 1), Event(65, 2), Event(65, 3)},
                   {kEventLine + "1 .. 3 (3 records)"}},
        ReportCase{"ARunOfOneValueShowsItOnce",
                   {kDefine, Volts(4, 22.05), Volts(5, 22.05)},
                   {"in-process, sent DefineDatum seq 3 definitionId 128 datumName \"ELECTRICAL BATTERY VOLTAGE\" "
                    "unitName \"Volts\" dataType 4 (float64) epsilon 0 datumId 0xFFFFFFFF (unassigned)",
                    VoltsLine("4 .. 5", "22.05 (2 records)")}},
        ReportCase{"AnEventAndItsAnswerFoldAsAGroup",
                   {kDefine, Event(65, 1), Volts(4, 22.05), Event(65, 2), Volts(5, 22.1), Event(65, 3),
                    Volts(6, 22.15), Event(65, 4)},
                   {"in-process, sent DefineDatum seq 3 definitionId 128 datumName \"ELECTRICAL BATTERY VOLTAGE\" "
                    "unitName \"Volts\" dataType 4 (float64) epsilon 0 datumId 0xFFFFFFFF (unassigned)",
                    "3 times, these 2 in turn:", "  " + kEventLine + "1 .. 3",
                    "  " + VoltsLine("4 .. 6", "22.05 .. 22.15"), kEventLine + "4"}},
        ReportCase{"ARunOfOneRecordIsNeverAGroup",
                   {Event(65, 1), Event(65, 2), Event(65, 3), Event(65, 4)},
                   {kEventLine + "1 .. 4 (4 records)"}},
        ReportCase{"AnotherFieldOrLinkBreaksARun",
                   {Event(65, 1), Event(66, 2), Received(host::BuildEventMessage(66, 3), LinkTransport::Tcp4),
                    Sent(host::BuildSubscribeEventRequest(2, 65, "1sec")),
                    Sent(host::BuildSubscribeEventRequest(3, 65, "other"))},
                   {kEventLine + "1",
                    "in-process, received EventMessage groupId 0xFFFFFFFF (none) eventId 66 data 2",
                    "tcp4, received EventMessage groupId 0xFFFFFFFF (none) eventId 66 data 3",
                    "in-process, sent SubscribeEvent seq 2 eventId 65 eventName \"1sec\"",
                    "in-process, sent SubscribeEvent seq 3 eventId 65 eventName \"other\""}},
        ReportCase{"DataOfAnUnknownDefinitionAsBytes",
                   {Volts(4, 1.0)},
                   {VoltsLine("4", "<00 00 00 00 00 00 f0 3f>")}},
        ReportCase{"RecordsNotUnderstoodWithTheirFirstBytes",
                   {Sent(kUnknownRequest), Sent(host::BuildSetObjectDataRequest(8, 1, 0, 0, 0, 8, nullptr)),
                    Received(host::BuildMessage(9, 12))},
                   {"in-process, sent request of type 0xF0000099 (40 bytes, not understood: unknown request type) "
                    "28 00 00 00 1a 00 00 00 99 00 00 f0 03 00 00 00 ab ab ab ab ab ab ab ab ab ab ab ab ab ab ab ab ...",
                    "in-process, sent SetObjectData seq 8 (36 bytes, not understood: element count 0) "
                    "24 00 00 00 1a 00 00 00 10 00 00 f0 08 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 ...",
                    "in-process, received message of kind 9 (12 bytes, not understood: a kind the host does not send) "
                    "0c 00 00 00 1a 00 00 00 09 00 00 00"}},
        ReportCase{"NothingPassedNothingSaid", {}, {}}),
    test_support::CaseName<ReportCase>);

}  // namespace
