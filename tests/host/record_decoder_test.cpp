// The link record decoder: every request the client sends and every message
// the stand-in server sends, each field by name and value, the data of
// SetObjectData read through its connection's definitions, and records it
// does not understand kept as type, size, reason and first bytes. Then the
// same against the real client and server, through the server's tap.
#include "record_decoder.h"

#include "case_name.h"
#include "pipe_only_server.h"
#include "raw_client.h"
#include "traffic_log.h"

#include <simlink/simlink.h>

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace {

using host::DecodedField;
using host::DecodedRecord;
using host::LinkTraffic;
using host::TrafficDirection;
using Value = DecodedField::Value;

// The direction picks the decoding path: the same eight stub bytes are refused as "too short for
// its header or its type" as a request and "its kind" as a message, so a case with the wrong
// constant tests other rules.
constexpr auto kRequest = TrafficDirection::FromClient;
constexpr auto kMessage = TrafficDirection::ToClient;

// One piece of traffic as a case states it. It owns its bytes, while LinkTraffic gets only a
// pointer and a size, so a Record must stay alive for the length of the Decode call. The
// connection matters because datum definitions are kept per connection.
struct Record {
    TrafficDirection direction;
    std::vector<uint8_t> bytes;
    size_t connection = 0;
};

// What one field must decode to; hex and meaning as the decoder marks them.
struct Field {
    const char* name;
    // Compared with ==, so the literal in a case has to have the type the decoder gives: unsigned
    // words as 128u, names as std::string, floating values as double.
    Value value;
    bool hex = false;
    const char* meaning = "";
    // Set for the payload fields, the data of SetObjectData and of EventMessage, and left false
    // for the fields that identify a record.
    bool varies = false;
};

// One row of the table: traffic to feed the decoder first, the record under test and all that must
// come out. The members are filled by position, so their order here is the order of the values in
// each row below.
struct DecodeCase {
    const char* name;
    // Holds the DefineDatum requests that a SetObjectData relies on. Their own decoded results are
    // dropped; what counts is the definition they leave in the decoder for that connection.
    std::vector<Record> before;  // decoded first, by the same decoder
    Record record;
    const char* type;
    uint32_t code;
    // Empty for messages, which carry no sequence of their own, and for a request too short to
    // hold one. An OpenReply names the request it answers in a field, requestSequence, not here.
    std::optional<uint32_t> sequence;
    std::vector<Field> fields;  // empty with a problem
    // Must not be null, as the test dereferences it to tell an understood record (empty text) from
    // a refused one, and compares the whole text.
    const char* problem = "";   // empty: understood
    // The smaller of 32 and the record's size: 32 for the 40-byte unknown request, 24 for an event
    // message, 8 for a bare stub. It must not exceed the record's size, since the test copies that
    // many bytes from it.
    size_t firstBytes = 0;      // when not understood
};

// GoogleTest finds this by argument lookup and prints the case's name in a failure, where it would
// otherwise dump the raw bytes of the struct.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

// Wraps a Record as the tap would hand it over, with a default time and the pipe as transport,
// neither of which the table checks. The decoder is taken by reference because it remembers
// definitions from one call to the next.
DecodedRecord Decode(host::RecordDecoder& decoder, const Record& r) {
    return decoder.Decode(LinkTraffic{{}, r.connection, host::LinkTransport::Pipe, r.direction, r.bytes.data(), r.bytes.size()});
}

// Copies the doubles as they lie in memory, which is how the client passes its values. Doubles({1,
// 2}) gives 16 bytes. The result serves both as request data and as the expected value where the
// decoder must fall back to bytes.
std::vector<uint8_t> Doubles(std::initializer_list<double> values) {
    std::vector<uint8_t> bytes(values.size() * sizeof(double));
    std::memcpy(bytes.data(), values.begin(), bytes.size());
    return bytes;
}

// The builder gets a bare pointer and no length, so data must hold elementCount * elementSize
// bytes: two elements of 16 for the four doubles of the two-datum case. With a count of 0 an empty
// vector will do.
std::vector<uint8_t> SetData(uint32_t sequence, uint32_t definitionId, uint32_t elementCount, uint32_t elementSize,
                             const std::vector<uint8_t>& data) {
    return host::BuildSetObjectDataRequest(sequence, definitionId, 0, 0, elementCount, elementSize, data.data());
}

// A definition cut down to what decoding of data depends on, its id and type. Sending it again
// with the same id adds another datum: two of type 4 under id 6 make an element of 2 * 8 = 16
// bytes.
std::vector<uint8_t> Define(uint32_t definitionId, uint32_t dataType) {
    return host::BuildDefineDatumRequest(1, definitionId, "A", "B", dataType, 0.0f, 0);
}

// Overwrites four bytes of a copy, as the vector comes by value. Nothing checks the range, so
// offset + 4 must lie within the record. Offset 0 is the size field, and 12 is the groupId of an
// event message.
std::vector<uint8_t> WithWord(std::vector<uint8_t> bytes, size_t offset, uint32_t value) {
    std::memcpy(bytes.data() + offset, &value, sizeof value);
    return bytes;
}

// Sound in all but its type. The first word is the true length, 40, so the record gets past the
// size check, and the fourth is the sequence, 3, which the decoder can still report. The 0xAB
// filler makes it longer than the 32 bytes that are kept.
const std::vector<uint8_t> kUnknownRequest = [] {
    std::vector<uint8_t> bytes(40, 0xAB);
    const uint32_t head[4] = {40, 26, 0xF0000099, 3};
    std::memcpy(bytes.data(), head, sizeof head);
    return bytes;
}();

class RecordDecoderTable : public ::testing::TestWithParam<DecodeCase> {};

// Runs one row through a decoder of its own. The header facts are checked first, for understood
// and refused records alike, then the fields by position, then the kept bytes.
TEST_P(RecordDecoderTable, DecodesEachField) {
    const DecodeCase& c = GetParam();
    // New for each case, so that a definition made by one row cannot change how the data of
    // another is read.
    host::RecordDecoder decoder;
    for (const Record& r : c.before) Decode(decoder, r);
    const DecodedRecord d = Decode(decoder, c.record);

    EXPECT_EQ(d.direction, c.record.direction);
    EXPECT_EQ(d.type, c.type);
    EXPECT_EQ(d.code, c.code);
    EXPECT_EQ(d.size, c.record.bytes.size());
    EXPECT_EQ(d.sequence, c.sequence);
    // Ties the two together: a record is understood exactly when no problem is expected.
    EXPECT_EQ(d.understood, *c.problem == 0);
    EXPECT_EQ(d.problem, c.problem);
    // Stops the test here on a mismatch, because the loop below indexes d.fields by the expected
    // count and would run past its end.
    ASSERT_EQ(d.fields.size(), c.fields.size());
    for (size_t i = 0; i < c.fields.size(); ++i) {
        // Names the field in any failure from this round, as the value comparison below is a plain
        // true or false that would not say which one was wrong.
        SCOPED_TRACE(c.fields[i].name);
        EXPECT_EQ(d.fields[i].name, c.fields[i].name);
        EXPECT_TRUE(d.fields[i].value == c.fields[i].value);
        EXPECT_EQ(d.fields[i].hex, c.fields[i].hex);
        EXPECT_EQ(d.fields[i].meaning, c.fields[i].meaning);
        EXPECT_EQ(d.fields[i].varies, c.fields[i].varies);
    }
    // With firstBytes 0 this is empty, so an understood record is also checked to keep no raw
    // bytes.
    const std::vector<uint8_t> first(c.record.bytes.begin(),
                                     c.record.bytes.begin() + static_cast<ptrdiff_t>(c.firstBytes));
    EXPECT_EQ(d.firstBytes, first);
}

using Words = std::vector<uint32_t>;
using Reals = std::vector<double>;
using Bytes = std::vector<uint8_t>;

// The fields of a request made by SetData (object 0, no flags), its data
// decoded as DATA.
std::vector<Field> SetDataFields(uint32_t definitionId, uint32_t elementCount, uint32_t elementSize, Value data) {
    // Listed in the order the decoder must give them, since the test compares by index. The type
    // held by data is the point of the cases: Reals when the definition could be applied, Bytes
    // when not. It is marked as varying either way.
    return {{"definitionId", definitionId}, {"objectId", 0u},
            {"flags", 0u},                  {"elementCount", elementCount},
            {"elementSize", elementSize},   {"data", std::move(data), false, "", true}};
}

// Data becomes numbers only if the connection's definition fits: ids 6 and 6 of type 4 give 16
// bytes an element, so two elements yield four doubles, while one type 4 datum against an element
// of 16 stays bytes. The OpenReply sizes bracket its layout of 308 bytes: 310 leaves two
// extraBytes, 300 is refused. An event message has 24 bytes, so a size field of 20 contradicts it.
// The epsilons 0.25 and -1.5 are exact as float, so they compare equal once widened to double.
INSTANTIATE_TEST_SUITE_P(
    Records, RecordDecoderTable,
    ::testing::Values(
        DecodeCase{"Open", {}, {kRequest, host::BuildOpenRequest("C:\\gauges\\abc.dll", 7)}, "Open", 0xF0000001, 7,
                   {{"applicationName", std::string("C:\\gauges\\abc.dll")},
                    {"fixedWords", Words{0, 0x48535400, 4, 0, 0, 0}, true}}},
        DecodeCase{"DefineDatum",
                   {},
                   {kRequest, host::BuildDefineDatumRequest(9, 128, "ELECTRICAL BATTERY VOLTAGE", "Volts", 4, 0.25f,
                                                            0xFFFFFFFF)},
                   "DefineDatum",
                   0xF000000C,
                   9,
                   {{"definitionId", 128u},
                    {"datumName", std::string("ELECTRICAL BATTERY VOLTAGE")},
                    {"unitName", std::string("Volts")},
                    {"dataType", 4u, false, "float64"},
                    {"epsilon", 0.25},
                    {"datumId", 0xFFFFFFFFu, true, "unassigned"}}},
        DecodeCase{"DefineDatumOfOtherTypeAndId",
                   {},
                   {kRequest, host::BuildDefineDatumRequest(2, 5, "", "feet", 7, -1.5f, 12)},
                   "DefineDatum",
                   0xF000000C,
                   2,
                   {{"definitionId", 5u},
                    {"datumName", std::string()},
                    {"unitName", std::string("feet")},
                    {"dataType", 7u},
                    {"epsilon", -1.5},
                    {"datumId", 12u}}},
        DecodeCase{"SetObjectDataOfAFloat64Definition",
                   {{kRequest, Define(128, 4)}},
                   {kRequest, host::BuildSetObjectDataRequest(11, 128, 3, 2, 1, 8, Doubles({22.05}).data())},
                   "SetObjectData",
                   0xF0000010,
                   11,
                   {{"definitionId", 128u},
                    {"objectId", 3u},
                    {"flags", 2u},
                    {"elementCount", 1u},
                    {"elementSize", 8u},
                    {"data", Reals{22.05}, false, "", true}}},
        DecodeCase{"SetObjectDataOfTwoDatumsTwoElements",
                   {{kRequest, Define(6, 4)}, {kRequest, Define(6, 4)}},
                   {kRequest, SetData(4, 6, 2, 16, Doubles({1, 2, 3, 4}))},
                   "SetObjectData",
                   0xF0000010,
                   4,
                   SetDataFields(6u, 2u, 16u, Reals{1, 2, 3, 4})},
        DecodeCase{"SetObjectDataOnTheConnectionThatDefinedIt",
                   {{kRequest, Define(128, 4), 2}},
                   {kRequest, SetData(5, 128, 1, 8, Doubles({24})), 2},
                   "SetObjectData",
                   0xF0000010,
                   5,
                   SetDataFields(128u, 1u, 8u, Reals{24})},
        // Bytes, not values: the definition is unknown on this connection,
        // has a datum of another type, or its elements are not its size.
        DecodeCase{"SetObjectDataDefinedOnAnotherConnection",
                   {{kRequest, Define(128, 4), 1}},
                   {kRequest, SetData(5, 128, 1, 8, Doubles({22.05}))},
                   "SetObjectData",
                   0xF0000010,
                   5,
                   SetDataFields(128u, 1u, 8u, Doubles({22.05}))},
        DecodeCase{"SetObjectDataOfADefinitionWithAnotherType",
                   {{kRequest, Define(3, 4)}, {kRequest, Define(3, 1)}},
                   {kRequest, SetData(6, 3, 1, 16, Bytes(16, 7))},
                   "SetObjectData",
                   0xF0000010,
                   6,
                   SetDataFields(3u, 1u, 16u, Bytes(16, 7))},
        DecodeCase{"SetObjectDataWhoseElementIsNotTheDefinitionsSize",
                   {{kRequest, Define(3, 4)}},
                   {kRequest, SetData(6, 3, 1, 16, Doubles({1, 2}))},
                   "SetObjectData",
                   0xF0000010,
                   6,
                   SetDataFields(3u, 1u, 16u, Doubles({1, 2}))},
        DecodeCase{"SubscribeEvent",
                   {},
                   {kRequest, host::BuildSubscribeEventRequest(2, 65, "1sec")},
                   "SubscribeEvent",
                   0xF0000017,
                   2,
                   {{"eventId", 65u}, {"eventName", std::string("1sec")}}},
        DecodeCase{"OpenReply",
                   {},
                   {kMessage, host::BuildOpenReply(0x101, 5, "app", 3)},
                   "OpenReply",
                   2,
                   std::nullopt,
                   {{"requestSequence", 5u},
                    {"applicationName", std::string("app")},
                    {"protocolVersion", 26u},
                    {"reserved", Words{0, 0, 0, 0, 0, 0}},
                    {"linkId", 0x101u, true},
                    {"connectionIndex", 3u}}},
        DecodeCase{"OpenReplyPaddedKeepsItsExtraBytes",
                   {},
                   {kMessage, host::BuildOpenReply(0x102, 1, "", 0, 310)},
                   "OpenReply",
                   2,
                   std::nullopt,
                   {{"requestSequence", 1u},
                    {"applicationName", std::string()},
                    {"protocolVersion", 26u},
                    {"reserved", Words{0, 0, 0, 0, 0, 0}},
                    {"linkId", 0x102u, true},
                    {"connectionIndex", 0u},
                    {"extraBytes", Bytes{0, 0}}}},
        DecodeCase{"EventMessage",
                   {},
                   {kMessage, host::BuildEventMessage(65, 12)},
                   "EventMessage",
                   4,
                   std::nullopt,
                   {{"groupId", 0xFFFFFFFFu, true, "none"}, {"eventId", 65u}, {"data", 12u, false, "", true}}},
        DecodeCase{"EventMessageOfAGroup",
                   {},
                   {kMessage, WithWord(host::BuildEventMessage(7, 0), 12, 3)},
                   "EventMessage",
                   4,
                   std::nullopt,
                   {{"groupId", 3u}, {"eventId", 7u}, {"data", 0u, false, "", true}}},
        // Not understood: still a record, with what can be said of it.
        DecodeCase{"RequestOfUnknownType", {}, {kRequest, kUnknownRequest}, "unknown", 0xF0000099, 3, {},
                   "unknown request type", 32},
        DecodeCase{"RequestRefusedByTheParser",
                   {},
                   {kRequest, SetData(8, 1, 0, 8, {})},
                   "SetObjectData",
                   0xF0000010,
                   8,
                   {},
                   "element count 0",
                   32},
        DecodeCase{"RequestShorterThanItsHeader", {}, {kRequest, Bytes{8, 0, 0, 0, 26, 0, 0, 0}}, "unknown", 0,
                   std::nullopt, {}, "too short for its header or its type", 8},
        DecodeCase{"MessageOfUnknownKind", {}, {kMessage, host::BuildMessage(9, 40)}, "unknown", 9, std::nullopt, {},
                   "a kind the host does not send", 32},
        DecodeCase{"OpenReplyCutShort", {}, {kMessage, host::BuildOpenReply(0x101, 1, "", 0, 300)}, "OpenReply", 2,
                   std::nullopt, {}, "too short for its header or its kind", 32},
        DecodeCase{"MessageWhoseSizeFieldLies", {}, {kMessage, WithWord(host::BuildEventMessage(65), 0, 20)},
                   "EventMessage", 4, std::nullopt, {}, "size field does not match the bytes", 24},
        DecodeCase{"MessageShorterThanItsHeader", {}, {kMessage, Bytes{8, 0, 0, 0, 26, 0, 0, 0}}, "unknown", 0,
                   std::nullopt, {}, "too short for its header or its kind", 8}),
    test_support::CaseName<DecodeCase>);

// The client's own bytes and the server's own messages, as the tap hands
// them over: every field the client was given comes back by name.
TEST(RecordDecoderLive, RealClientAndServerThroughTheTap) {
    // Declared before the server, hence destroyed after it, so the log is still there for as long
    // as the server can call its tap.
    host::TrafficLog log;
    host::LinkServerOptions options = test_support::PipeOnlyServer();
    options.traffic = log.Tap();
    host::LinkServer server(options);
    ASSERT_TRUE(server.Start()) << server.LastError();

    simlink::SimLinkClient* client = nullptr;
    ASSERT_EQ(simlink::ClientOpen(&client, "C:\\gauges\\decoded.dll", nullptr, 0, nullptr, simlink::kNoConfiguration),
              S_OK);
    // One element for two datums: definition 40 gets two float64 entries below, so the set call
    // passes a count of 1 and a size of 16.
    const double values[2] = {12.5, -3.25};
    EXPECT_EQ(simlink::ClientSubscribeEvent(client, 77, "1sec"), S_OK);
    EXPECT_EQ(simlink::ClientDefineDatum(client, 40, "FIRST", "Volts", simlink::kDataTypeFloat64, 0.5f, 9), S_OK);
    EXPECT_EQ(simlink::ClientDefineDatum(client, 40, "SECOND", "Amperes", simlink::kDataTypeFloat64, 0.0f, 10), S_OK);
    EXPECT_EQ(simlink::ClientSetObjectData(client, 40, 2, 1, 1, 16, values), S_OK);
    // Open, subscribe, two defines and the set make five. Waiting for them before the tick ensures
    // that the subscription has arrived and that the event comes after every request, which the
    // fixed order below relies on.
    ASSERT_TRUE(server.WaitFor([](const host::Recording& r) { return r.requests.size() == 5; }, std::chrono::seconds(10)));
    // Ticked by hand so that a single event goes out; the exact count of seven records depends on
    // it.
    server.Tick();
    ASSERT_TRUE(server.WaitFor([](const host::Recording& r) { return r.connections[0].eventsSent == 1; },
                               std::chrono::seconds(10)));
    // Client and server are both shut down before the log is taken, so no record can be added
    // while the results are read. Closing adds none of its own to the seven.
    simlink::ClientClose(client);
    server.Stop();

    std::vector<DecodedRecord> records = log.Take();
    ASSERT_EQ(records.size(), 7u);
    // Looks a field up by name, so these checks do not depend on field order. A name not found is
    // recorded as a failure and a default value returned, as a fatal assertion cannot be used in a
    // function that returns a value.
    auto field = [&](size_t record, const char* name) -> Value {
        for (const DecodedField& f : records[record].fields)
            if (f.name == name) return f.value;
        ADD_FAILURE() << "record " << record << " has no field " << name;
        return {};
    };
    const std::vector<std::pair<TrafficDirection, const char*>> order = {
        {kRequest, "Open"},        {kMessage, "OpenReply"},     {kRequest, "SubscribeEvent"}, {kRequest, "DefineDatum"},
        {kRequest, "DefineDatum"}, {kRequest, "SetObjectData"}, {kMessage, "EventMessage"}};
    for (size_t i = 0; i < order.size(); ++i) {
        EXPECT_EQ(records[i].direction, order[i].first) << i;
        EXPECT_EQ(records[i].type, order[i].second) << i;
        EXPECT_TRUE(records[i].understood) << i << ": " << records[i].problem;
        EXPECT_EQ(records[i].via, host::LinkTransport::Pipe) << i;
        EXPECT_EQ(records[i].connection, 0u) << i;
    }
    // Open is record 0 with sequence 1. The reply, which has no sequence, takes index 1, so from
    // record 2 on index and sequence agree; the loop at the end uses that.
    EXPECT_EQ(records[0].sequence, 1u);
    EXPECT_TRUE(field(0, "applicationName") == Value(std::string("C:\\gauges\\decoded.dll")));
    EXPECT_TRUE(field(1, "requestSequence") == Value(1u));
    EXPECT_TRUE(field(1, "applicationName") == Value(std::string("C:\\gauges\\decoded.dll")));
    EXPECT_TRUE(field(2, "eventId") == Value(77u));
    EXPECT_TRUE(field(2, "eventName") == Value(std::string("1sec")));
    EXPECT_TRUE(field(3, "definitionId") == Value(40u));
    EXPECT_TRUE(field(3, "datumName") == Value(std::string("FIRST")));
    EXPECT_TRUE(field(3, "unitName") == Value(std::string("Volts")));
    EXPECT_TRUE(field(3, "dataType") == Value(4u));
    EXPECT_TRUE(field(3, "epsilon") == Value(0.5));
    EXPECT_TRUE(field(3, "datumId") == Value(9u));
    EXPECT_TRUE(field(4, "datumName") == Value(std::string("SECOND")));
    EXPECT_TRUE(field(5, "definitionId") == Value(40u));
    EXPECT_TRUE(field(5, "objectId") == Value(2u));
    EXPECT_TRUE(field(5, "flags") == Value(1u));
    EXPECT_TRUE(field(5, "elementCount") == Value(1u));
    EXPECT_TRUE(field(5, "elementSize") == Value(16u));
    // Numbers, not bytes, show that both DefineDatum requests of the live client were remembered
    // for this connection.
    EXPECT_TRUE(field(5, "data") == Value(Reals{12.5, -3.25}));
    EXPECT_TRUE(field(6, "eventId") == Value(77u));
    EXPECT_TRUE(field(6, "data") == Value(1u));
    // Each request's sequence follows the one before.
    for (size_t i : {2, 3, 4, 5}) EXPECT_EQ(records[i].sequence, i) << i;
    // In the order the tap took them, and each at its own time.
    for (size_t i = 1; i < records.size(); ++i) EXPECT_LE(records[i - 1].at, records[i].at) << i;
}

// What the server does not understand still passes its tap, whichever way
// it goes: a request of an unknown type and one its parser refuses over TCP,
// and a message of a kind it never sends on its own.
TEST(RecordDecoderLive, RecordsNotUnderstoodPassTheTap) {
    // Comes first so that it is destroyed last: Winsock has to be started before a socket is made
    // and stay up until the last one is closed.
    hosttest::WinsockScope winsock;
    host::TrafficLog log;
    host::LinkServerOptions options;
    options.pipeName = L"-";
    options.tickInterval = std::chrono::milliseconds(0);
    options.traffic = log.Tap();
    host::LinkServer server(options);
    ASSERT_TRUE(server.Start()) << server.LastError();

    hosttest::RawStream stream;
    ASSERT_TRUE(stream.Open(host::LinkTransport::Tcp4, server)) << stream.error();
    // Both requests go out in one write. TCP keeps no record boundaries, so the server has to
    // split the 40 and 36 bytes by their size fields, and an unknown first request must not cost
    // it the second.
    std::vector<uint8_t> bytes = kUnknownRequest;
    const std::vector<uint8_t> refused = SetData(8, 1, 0, 8, {});
    bytes.insert(bytes.end(), refused.begin(), refused.end());
    ASSERT_TRUE(stream.Write(bytes));
    ASSERT_TRUE(server.WaitFor([](const host::Recording& r) { return r.requests.size() == 2; }, std::chrono::seconds(10)));
    ASSERT_TRUE(server.Send(0, host::BuildMessage(9, 40)));
    // Reading the whole message before closing makes sure that it has been sent, and so has passed
    // the tap, by the time the log is taken.
    EXPECT_EQ(stream.Read(40).size(), 40u);
    stream.Close();
    server.Stop();

    const std::vector<DecodedRecord> records = log.Take();
    // Two requests and one message. No Open was sent on this stream, so there is no OpenReply
    // among them.
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].direction, kRequest);
    EXPECT_EQ(records[0].code, 0xF0000099u);
    EXPECT_EQ(records[0].problem, "unknown request type");
    EXPECT_EQ(records[1].type, "SetObjectData");
    EXPECT_EQ(records[1].problem, "element count 0");
    EXPECT_EQ(records[2].direction, kMessage);
    EXPECT_EQ(records[2].code, 9u);
    EXPECT_EQ(records[2].size, 40u);
    for (const DecodedRecord& r : records) {
        EXPECT_FALSE(r.understood);
        EXPECT_EQ(r.via, host::LinkTransport::Tcp4);
        // The records are 40, 36 and 40 bytes long, so all three are cut to the limit; the size
        // field still tells the full length.
        EXPECT_EQ(r.firstBytes.size(), host::kShownBytes);
    }
}

}  // namespace
