// The in-process side's lending ledger: each buffer lent or delivered ends
// exactly once, by the end that fits it; anything else is a fault, and what
// is outstanding keeps the ledger from being clean.
#include "lending_ledger.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace {

using host::LendingLedger;
using State = LendingLedger::State;

// One end of the case's buffer (or of an address never given, `stranger`).
struct EndStep {
    State from;
    State to;
    bool stranger = false;
};

struct LedgerCase {
    const char* name;
    bool delivered;  // the buffer: delivered message data, else a lent request buffer
    std::vector<EndStep> ends;
    std::vector<bool> results;  // what each End returned
    host::LinkLedger counts;    // faults compared by count only
    size_t faults;
};

void PrintTo(const LedgerCase& c, std::ostream* os) { *os << c.name; }

class LendingLedgerTable : public ::testing::TestWithParam<LedgerCase> {};

host::LinkLedger Counts(uint64_t lent, uint64_t sent, uint64_t returned, uint64_t delivered, uint64_t released,
                        uint64_t outstandingLent, uint64_t outstandingDelivered) {
    host::LinkLedger l;
    l.lent = lent;
    l.sent = sent;
    l.returned = returned;
    l.delivered = delivered;
    l.released = released;
    l.outstandingLent = outstandingLent;
    l.outstandingDelivered = outstandingDelivered;
    return l;
}

TEST_P(LendingLedgerTable, CountsEachEndOnce) {
    const LedgerCase& c = GetParam();
    LendingLedger ledger;
    void* buffer = c.delivered ? ledger.Deliver({1, 2, 3}) : ledger.Lend(16, 0xA5);
    uint8_t stranger = 0;
    std::vector<bool> results;
    for (const EndStep& e : c.ends) results.push_back(ledger.End(e.stranger ? &stranger : buffer, e.from, e.to, "end"));

    EXPECT_EQ(results, c.results);
    const host::LinkLedger& got = ledger.Audit();
    EXPECT_EQ(got.lent, c.counts.lent);
    EXPECT_EQ(got.sent, c.counts.sent);
    EXPECT_EQ(got.returned, c.counts.returned);
    EXPECT_EQ(got.delivered, c.counts.delivered);
    EXPECT_EQ(got.released, c.counts.released);
    EXPECT_EQ(got.outstandingLent, c.counts.outstandingLent);
    EXPECT_EQ(got.outstandingDelivered, c.counts.outstandingDelivered);
    EXPECT_EQ(got.faults.size(), c.faults) << got.Describe();
    EXPECT_EQ(got.clean(), c.faults == 0 && c.counts.outstandingLent == 0 && c.counts.outstandingDelivered == 0);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, LendingLedgerTable,
    ::testing::Values(
        LedgerCase{"LentThenSent", false, {{State::Lent, State::Sent}}, {true}, Counts(1, 1, 0, 0, 0, 0, 0), 0},
        LedgerCase{"LentThenReturned", false, {{State::Lent, State::Returned}}, {true}, Counts(1, 0, 1, 0, 0, 0, 0), 0},
        LedgerCase{"LentAndNeverEnded", false, {}, {}, Counts(1, 0, 0, 0, 0, 1, 0), 0},
        LedgerCase{"SentThenReturned",
                   false,
                   {{State::Lent, State::Sent}, {State::Lent, State::Returned}},
                   {true, false},
                   Counts(1, 1, 0, 0, 0, 0, 0),
                   1},
        LedgerCase{"LentBufferReleasedAsMessage",
                   false,
                   {{State::Delivered, State::Released}},
                   {false},
                   Counts(1, 0, 0, 0, 0, 1, 0),
                   1},
        LedgerCase{"DeliveredThenReleased",
                   true,
                   {{State::Delivered, State::Released}},
                   {true},
                   Counts(0, 0, 0, 1, 1, 0, 0),
                   0},
        LedgerCase{"DeliveredAndNeverReleased", true, {}, {}, Counts(0, 0, 0, 1, 0, 0, 1), 0},
        LedgerCase{"ReleasedTwice",
                   true,
                   {{State::Delivered, State::Released}, {State::Delivered, State::Released}},
                   {true, false},
                   Counts(0, 0, 0, 1, 1, 0, 0),
                   1},
        LedgerCase{"UnknownAddress",
                   false,
                   {{State::Lent, State::Sent, true}, {State::Lent, State::Sent}},
                   {false, true},
                   Counts(1, 1, 0, 0, 0, 0, 0),
                   1}),
    [](const ::testing::TestParamInfo<LedgerCase>& p) { return std::string(p.param.name); });

// A lent buffer carries the pattern and its length; a delivered one a copy
// of the message. Every address stays the ledger's until it goes, so none is
// handed out twice.
TEST(LendingLedger, KeepsEveryBufferApart) {
    LendingLedger ledger;
    auto* lent = static_cast<uint8_t*>(ledger.Lend(4, 0xA5));
    ASSERT_NE(lent, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(lent, lent + 4), std::vector<uint8_t>(4, 0xA5));
    EXPECT_EQ(ledger.Length(lent), 4u);
    auto* message = static_cast<uint8_t*>(ledger.Deliver({7, 8, 9}));
    EXPECT_EQ(std::vector<uint8_t>(message, message + 3), (std::vector<uint8_t>{7, 8, 9}));
    EXPECT_EQ(ledger.Length(message), 3u);
    uint8_t stranger = 0;
    EXPECT_EQ(ledger.Length(&stranger), 0u);

    ASSERT_TRUE(ledger.End(lent, State::Lent, State::Sent, "sendRequest"));
    std::vector<void*> seen = {lent, message};
    for (int i = 0; i < 50; ++i) {
        void* next = ledger.Lend(4, 0);
        for (void* earlier : seen) ASSERT_NE(next, earlier) << i;
        ASSERT_TRUE(ledger.End(next, State::Lent, State::Returned, "returnRequest"));
        seen.push_back(next);
    }
    ledger.CountNullLend();
    EXPECT_EQ(ledger.Audit().nullLent, 1u);
}

}  // namespace
