// The configuration a test sees: a "SimLink.cfg" in each of the three
// folders the client searches, and the simulator's two registry ports.
//
// Under Wine the user's documents folder of every prefix is a link to the
// Linux user's home, shared by all prefixes and build trees, so tests of
// different programs would meet there. For its lifetime the environment
// points this user's documents folder at a fresh folder of its own, through
// the registry value in which Windows keeps it ("User Shell Folders",
// "Personal"), and moves the current directory to another fresh folder. The
// public documents folder is the prefix's real one. On entry it removes any
// file or port value a crashed run left; on exit it removes what it wrote and
// restores the folder setting and the current directory.
#pragma once

#include "config.h"

#include <string>

namespace simlink::testing {

// "[section]" and a line end for an index, in the files' own 8-bit text.
std::string SectionHeader(uint32_t index);

class ConfigEnvironment {
public:
    ConfigEnvironment();
    ~ConfigEnvironment();
    ConfigEnvironment(const ConfigEnvironment&) = delete;
    ConfigEnvironment& operator=(const ConfigEnvironment&) = delete;

    // Writes the folder's "SimLink.cfg" with this (8-bit) text; empty text
    // removes the file.
    void WriteFile(ConfigFolder folder, const std::string& text);
    // A registry port as a string value, stored with its terminator.
    void SetPort(ConnectionProtocol family, const std::wstring& port);
    // A registry port value of exactly these bytes, of this registry type.
    void SetPortBytes(ConnectionProtocol family, const void* bytes, unsigned long size,
                      unsigned long type = REG_SZ);
    void RemovePorts();

    std::wstring FilePath(ConfigFolder folder) const;

private:
    std::wstring root_;          // this environment's own folder, under %TEMP%
    std::wstring savedPersonal_;  // the user's documents setting before
    bool hadPersonal_ = false;
    std::wstring savedDirectory_;
};

}  // namespace simlink::testing
