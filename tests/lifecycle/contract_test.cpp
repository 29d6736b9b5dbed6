// The checks of the limits that callers must respect: which overlaps of
// dispatch they report, and the handler that reports them. Clients here
// have no connection; the cases queue their messages themselves.
#include "contract.h"

#include "breach_counter.h"
#include "close_without_pauses.h"
#include "dispatch.h"
#include "lifecycle_support.h"
#include "queued_event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace simlink {
namespace {

using test_support::BreachCounter;
using test_support::QueueEvent;
using test_support::WaitUntil;

void IgnoreBreach(const char*) {}

// Two events queued on a client of its own; breaches counted, not aborted.
class ContractChecks : public testing::LifecycleTest {
protected:
    void SetUp() override {
        client = SimLinkClient::Create(ChannelTransport::Pipe);
        ASSERT_NE(client, nullptr);
        QueueEvent(*client, 1);
        QueueEvent(*client, 2);
    }
    void TearDown() override {
        if (client != nullptr) test_support::CloseWithoutPauses(client);
        client = nullptr;
        LifecycleTest::TearDown();
    }

    BreachCounter breaches;
    static inline SimLinkClient* client = nullptr;
    static inline std::atomic<int> delivered{0};
};

// A callback that dispatches its own client again, on the same thread, is
// within the limits: the inner dispatch hands over the next message.
TEST_F(ContractChecks, DispatchFromTheClientsOwnCallbackIsNoBreach) {
    delivered = 0;
    auto nesting = [](const void*, uint32_t, void*) {
        if (++delivered == 1) ClientDispatch(client, +[](const void*, uint32_t, void*) { ++delivered; }, nullptr);
    };
    ClientDispatch(client, nesting, nullptr);
    EXPECT_EQ(delivered.load(), 2);
    EXPECT_EQ(breaches.count(), 0);
}

// A second thread that dispatches the client while the first one's callback
// runs is reported, once; the client still hands each message over once.
// The first dispatch has taken both queued events in one batch, so a third
// is queued for the second thread to find.
TEST_F(ContractChecks, SecondThreadDispatchingAtOnceIsABreach) {
    delivered = 0;
    static std::atomic<bool> secondDone;
    secondDone = false;
    auto first = [](const void*, uint32_t, void*) {
        ++delivered;
        WaitUntil([] { return secondDone.load(); });
    };
    std::thread firstThread([&] { ClientDispatch(client, first, nullptr); });
    ASSERT_TRUE(WaitUntil([] { return delivered.load() == 1; }));
    QueueEvent(*client, 3);
    std::thread secondThread([] {
        ClientDispatch(client, +[](const void*, uint32_t, void*) { ++delivered; }, nullptr);
        secondDone = true;
    });
    secondThread.join();
    firstThread.join();
    EXPECT_EQ(delivered.load(), 3);
    EXPECT_EQ(breaches.count(), BreachCounter::Reported(1));
}

// Null puts the default handler back, which says what was breached and
// stops the program, in every build; SetContractHandler gives the default
// back as null.
TEST(ContractHandlerDeathTest, NullInstallsTheDefaultThatPrintsAndAborts) {
    EXPECT_EQ(SetContractHandler(&IgnoreBreach), nullptr);
    EXPECT_EQ(SetContractHandler(nullptr), &IgnoreBreach);
    EXPECT_EQ(SetContractHandler(nullptr), nullptr);
    EXPECT_DEATH(
        {
            // Were no handler installed, the breach would call through null;
            // Wine hands a crash to its debugger, which can keep the child
            // waiting. The child says so and ends instead.
            ::AddVectoredExceptionHandler(1, [](EXCEPTION_POINTERS*) -> LONG {
                std::fputs("crashed\n", stderr);
                std::fflush(stderr);
                std::_Exit(3);
            });
            ReportContractBreach("a breach for the test");
        },
        "SimLink client misused: a breach for the test");
}

}  // namespace
}  // namespace simlink
