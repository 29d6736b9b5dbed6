// The checks of the limits that callers must respect: which overlaps of
// dispatch they report, and the handler that reports them. Clients here
// have no connection; the cases queue their messages themselves.
#include "contract.h"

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

using test_support::QueueEvent;
using test_support::WaitUntil;

std::atomic<int> breaches{0};
void CountBreach(const char*) { ++breaches; }

// Two events queued on a client of its own; breaches counted, not aborted.
class ContractChecks : public testing::LifecycleTest {
protected:
    void SetUp() override {
        breaches = 0;
        previous_ = SetContractHandler(&CountBreach);
        client = SimLinkClient::Create(ChannelTransport::Pipe);
        ASSERT_NE(client, nullptr);
        QueueEvent(*client, 1);
        QueueEvent(*client, 2);
    }
    void TearDown() override {
        if (client != nullptr) {
            UnlinkClient(client);
            client->Release();
        }
        SetContractHandler(previous_);
        LifecycleTest::TearDown();
    }
    // What the build reports for `overlaps` overlaps outside the limits.
    static int Reported(int overlaps) { return kContractChecks ? overlaps : 0; }

    static inline SimLinkClient* client = nullptr;
    static inline std::atomic<int> delivered{0};

private:
    ContractHandler previous_ = nullptr;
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
    EXPECT_EQ(breaches.load(), 0);
}

// A second thread that dispatches the client while the first one's callback
// runs is reported, once; the client still hands each message over once.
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
    std::thread secondThread([] {
        ClientDispatch(client, +[](const void*, uint32_t, void*) { ++delivered; }, nullptr);
        secondDone = true;
    });
    secondThread.join();
    firstThread.join();
    EXPECT_EQ(delivered.load(), 2);
    EXPECT_EQ(breaches.load(), Reported(1));
}

// Null puts the default handler back, which says what was breached and
// stops the program, in every build; SetContractHandler gives the default
// back as null.
TEST(ContractHandlerDeathTest, NullInstallsTheDefaultThatPrintsAndAborts) {
    EXPECT_EQ(SetContractHandler(&CountBreach), nullptr);
    EXPECT_EQ(SetContractHandler(nullptr), &CountBreach);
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
