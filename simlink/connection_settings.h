// The settings of one open, with their defaults, and the folders searched
// for the files that amend them: the vocabulary that the configuration
// steps, the open sequence and its observer share. See config.h for the
// steps that read them.
#pragma once

#include "config_parse.h"

#include <cstdint>

namespace simlink {

class OpenObserver;  // open_observer.h

enum class ConnectionProtocol : uint32_t {
    Pipe = 1,
    IPv4 = 2,   // equals AF_INET
    IPv6 = 23,  // equals AF_INET6
};

inline constexpr uint32_t kDefaultMaxReceiveSize = 41088;

struct ConnectionSettings {
    ConnectionProtocol protocol = ConnectionProtocol::Pipe;
    // TCP: host name or numeric address. Pipe: the serving machine; empty
    // and "." both mean this one.
    wchar_t address[kSettingTextCapacity] = {};
    // TCP: port number or service name. Pipe: the pipe's own name; empty
    // means the simulator's standard pipe.
    wchar_t port[kSettingTextCapacity] = {};
    uint32_t maxReceiveSize = kDefaultMaxReceiveSize;  // counting the length prefix
    bool disableNagle = false;
    // Told what the configuration steps and the open sequence do; null when
    // nobody asks (the module), which makes each report site one compare.
    OpenObserver* observer = nullptr;
};

// The folders searched for "SimLink.cfg", in search order.
enum class ConfigFolder { PublicDocuments, Documents, CurrentDirectory };
inline constexpr ConfigFolder kConfigSearchOrder[] = {ConfigFolder::PublicDocuments, ConfigFolder::Documents,
                                                      ConfigFolder::CurrentDirectory};

}  // namespace simlink
