// Connection configuration of one open: the settings record with its
// defaults, the "SimLink.cfg" files that amend it in a fixed folder order,
// and the TCP ports the simulator publishes in the current user's registry.
//
// Runs on the opening thread only and keeps no state between opens. Text
// fields are always NUL-terminated within their 1024 characters.
#pragma once

#include "config_parse.h"
#include "win_handles.h"

#include <cstdint>

namespace simlink {

class OpenObserver;  // open_observer.h

enum class ConnectionProtocol : uint32_t {
    Pipe = 1,
    IPv4 = 2,   // equals AF_INET
    IPv6 = 23,  // equals AF_INET6
};

inline constexpr uint32_t kDefaultMaxReceiveSize = 41088;

// CheckConfigIndex and SectionPresent: the index names no configuration.
inline constexpr uint32_t kNoSuchConfiguration = 3;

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
inline constexpr ConfigFolder kConfigSearchOrder[] = {
    ConfigFolder::PublicDocuments, ConfigFolder::Documents, ConfigFolder::CurrentDirectory};

// The file's path in a folder; false when the folder cannot be had or the
// path would not fit in MAX_PATH characters (the folder is then skipped).
bool ConfigFilePath(ConfigFolder folder, wchar_t (&path)[MAX_PATH]);

// 0 when the index can be used: 0 and kNoConfiguration always, any
// other index when one of the files holds a non-empty section for it (the
// first such file ends the search). kNoSuchConfiguration otherwise. The
// observer, if any, is told of every file probed and of the answer.
uint32_t CheckConfigIndex(uint32_t index, OpenObserver* observer = nullptr);

// 0 when the file holds the index's section with at least one key line.
uint32_t SectionPresent(const wchar_t* file, uint32_t index);

// Amends settings from the index's section of one file. Missing files,
// sections and keys, and empty values, change nothing. settings.observer,
// if any, is told of every key and its effect.
void ReadConnectionSettings(const wchar_t* file, uint32_t index, ConnectionSettings& settings);

// The settings of an open: defaults with the observer given, then, unless
// the index is kNoConfiguration, each folder's file in search order.
ConnectionSettings ReadConfiguration(uint32_t index, OpenObserver* observer = nullptr);

// Empties port, then reads the simulator's published port for the family
// (IPv4 or IPv6). True when the value was read; a value of more than nine
// characters leaves port empty. The observer, if any, is told what was found.
bool ReadRegistryPort(ConnectionProtocol family, wchar_t (&port)[kSettingTextCapacity],
                      OpenObserver* observer = nullptr);

}  // namespace simlink
