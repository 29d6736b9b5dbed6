// Connection configuration of one open: the settings record (its type and
// defaults in connection_settings.h), the "SimLink.cfg" files that amend it
// in a fixed folder order, and the TCP ports the simulator publishes in the
// current user's registry.
//
// Runs on the opening thread only and keeps no state between opens. Text
// fields are always NUL-terminated within their 1024 characters.
#pragma once

#include "config_parse.h"
#include "connection_settings.h"
#include "win_handles.h"

#include <cstdint>

namespace simlink {

// CheckConfigIndex and SectionPresent: the index names no configuration.
inline constexpr uint32_t kNoSuchConfiguration = 3;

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
