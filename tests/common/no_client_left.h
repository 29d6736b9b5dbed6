// The end of every case that makes clients: no client or channel object left
// (the objects of closed clients go on completion threads, a little after
// the close returned), the registry empty and, where the case went through
// the close procedure, Windows Sockets cleaned up.
#pragma once

#include "channel.h"
#include "client.h"
#include "wait_until.h"

#include <gtest/gtest.h>

#include <chrono>

namespace test_support {

// Waits until every client and channel object is gone; false on timeout.
inline bool AllClientsGone(std::chrono::milliseconds bound = std::chrono::seconds(15)) {
    return WaitUntil(
        [] { return simlink::clientCount.load() == 0 && simlink::channelCount.load() == 0; }, bound);
}

enum class Winsock {
    MustBeCleanedUp,  // every client went through the close procedure
    NotChecked,       // channels made and released by hand
};

inline void ExpectNoClientLeft(Winsock winsock = Winsock::MustBeCleanedUp) {
    EXPECT_TRUE(AllClientsGone()) << "clients " << simlink::clientCount.load() << ", channels "
                                  << simlink::channelCount.load();
    // A client destroyed while registered would leave the registry dangling.
    EXPECT_EQ(simlink::firstClient, nullptr);
    EXPECT_EQ(simlink::lastClient, nullptr);
    if (winsock == Winsock::MustBeCleanedUp) {
        EXPECT_FALSE(simlink::winsockStarted) << "Windows Sockets was left started";
    }
}

}  // namespace test_support
