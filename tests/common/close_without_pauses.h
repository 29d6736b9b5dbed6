// A client made by hand (SimLinkClient::Create), taken down with the close
// procedure's steps but without its fixed pauses: unlinked from the
// registry, its channel closed, the creator's reference dropped.
#pragma once

#include "client.h"

namespace test_support {

inline void CloseWithoutPauses(simlink::SimLinkClient* client) {
    simlink::UnlinkClient(client);
    client->Close(simlink::ChannelFailure::None, 0);
    client->Release();
}

}  // namespace test_support
