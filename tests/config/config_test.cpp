// Connection configuration from real files in the three folders and real
// registry values.
#include "config.h"

#include <gtest/gtest.h>

#include <string>

#include "config_environment.h"

namespace simlink {
namespace {

using testing::ConfigEnvironment;

// Text of one "SimLink.cfg" per folder; empty means no file there.
struct Files {
    std::string publicDocuments;
    std::string documents;
    std::string currentDirectory;
};

void WriteAll(ConfigEnvironment& environment, const Files& files) {
    environment.WriteFile(ConfigFolder::PublicDocuments, files.publicDocuments);
    environment.WriteFile(ConfigFolder::Documents, files.documents);
    environment.WriteFile(ConfigFolder::CurrentDirectory, files.currentDirectory);
}

std::string Header(uint32_t index) { return testing::SectionHeader(index); }

struct CheckCase {
    const char* name;
    Files files;
    uint32_t index;
    uint32_t expected;
};

// What the settings must hold after all files were applied.
struct Expected {
    ConnectionProtocol protocol = ConnectionProtocol::Pipe;
    std::wstring address;
    std::wstring port;
    uint32_t maxReceiveSize = kDefaultMaxReceiveSize;
    bool disableNagle = false;
};

struct SettingsCase {
    const char* name;
    Files files;
    const wchar_t* registryIPv4;  // null: no value
    const wchar_t* registryIPv6;
    Expected expected;
    uint32_t index = 0;
};

const std::string kSection = Header(0);
const std::string kEverything =
    "Protocol=IPv4\r\nAddress=somewhere\r\nPort=1\r\nMaxReceiveSize=99999\r\nDisableNagle=1\r\n";

Expected Ipv4(std::wstring port) {
    Expected e;
    e.protocol = ConnectionProtocol::IPv4;
    e.port = std::move(port);
    return e;
}
Expected Ipv6() {
    Expected e;
    e.protocol = ConnectionProtocol::IPv6;
    return e;
}
Expected Max(uint32_t size) {
    Expected e;
    e.maxReceiveSize = size;
    return e;
}
Expected Nagle(bool off) {
    Expected e;
    e.disableNagle = off;
    return e;
}
Expected At(std::wstring address, std::wstring port = L"") {
    Expected e;
    e.address = std::move(address);
    e.port = std::move(port);
    return e;
}

struct RegistryCase {
    const char* name;
    // The value's bytes are the first `bytes` of these characters. Text after
    // them keeps the registry from adding a terminator of its own (it adds
    // one when the character right after the data given is a NUL).
    std::wstring data;
    unsigned long bytes;
    bool expectedRead;
    std::wstring expectedPort;
};

TEST(ReadRegistryPort, EachFamilyHasItsValueAndAMissingOneEmptiesThePort) {
    ConfigEnvironment environment;
    environment.SetPort(ConnectionProtocol::IPv6, L"600");
    wchar_t port[kSettingTextCapacity];
    StoreSettingText(port, L"5000");
    EXPECT_FALSE(ReadRegistryPort(ConnectionProtocol::IPv4, port));
    EXPECT_EQ(std::wstring(port), L"");
    EXPECT_TRUE(ReadRegistryPort(ConnectionProtocol::IPv6, port));
    EXPECT_EQ(std::wstring(port), L"600");
}

const CheckCase kCheckCases[] = {
    {"IndexZeroWithoutAnyFile", {}, 0, 0},
    {"NoConfigurationWithoutAnyFile", {}, kNoConfiguration, 0},
    {"SectionOnlyInCurrentDirectory", {"", "", Header(7) + "Protocol=IPv4\r\n"}, 7, 0},
    {"SectionOnlyInUsersDocuments", {"", Header(7) + "Port=1\r\n", ""}, 7, 0},
    {"HeaderWithoutKeyLines", {"", "", Header(7)}, 7, kNoSuchConfiguration},
    {"OnlyAnotherIndexSection",
     {Header(70) + "Port=1\r\n", Header(0) + "Port=1\r\n", ""},
     7,
     kNoSuchConfiguration},
    {"IndexFiveWithoutAnyFile", {}, 5, kNoSuchConfiguration}};

TEST(CheckConfigIndex, NamesAConfigurationOrNot) {
    for (const CheckCase& c : kCheckCases) {
        SCOPED_TRACE(c.name);
        ConfigEnvironment environment;
        WriteAll(environment, c.files);
        EXPECT_EQ(CheckConfigIndex(c.index), c.expected);
    }
}

const SettingsCase kSettingsCases[] = {
    // The numbered section of 0xFFFFFFFF exists, yet no file is read, nor the registry.
    {"NoConfigurationReadsNoFile",
     {Header(kNoConfiguration) + kEverything, Header(kNoConfiguration) + kEverything,
      kSection + kEverything},
     L"6100",
     L"6200",
     {},
     kNoConfiguration},
    {"IndexZeroWithoutFilesKeepsDefaults", {}, L"6100", nullptr, {}},
    {"SmallerMaxReceiveSizeKeepsDefault",
     {kSection + "MaxReceiveSize=1000\r\n", "", ""},
     nullptr,
     nullptr,
     {}},
    {"LaterSmallerMaxReceiveSizeKeepsRaisedOne",
     {kSection + "MaxReceiveSize=50000\r\n", kSection + "MaxReceiveSize=45000\r\n", ""},
     nullptr,
     nullptr,
     Max(50000)},
    {"MinusOneRaisesToTheTop",
     {"", "", kSection + "MaxReceiveSize=-1\r\n"},
     nullptr,
     nullptr,
     Max(0xFFFFFFFF)},
    {"HugeMaxReceiveSizeSaturates",
     {kSection + "MaxReceiveSize=99999999999\r\n", "", ""},
     nullptr,
     nullptr,
     Max(0x7FFFFFFF)},
    {"MaxReceiveSizeNotANumberChangesNothing",
     {kSection + "MaxReceiveSize=large\r\n", "", ""},
     nullptr,
     nullptr,
     {}},
    {"AutoGivesPipe",
     {kSection + "Protocol=IPv4\r\n", kSection + "Protocol=Auto\r\n", ""},
     nullptr,
     nullptr,
     {}},
    {"LowerCasePipeGivesPipe",
     {kSection + "Protocol=IPv6\r\n", "", kSection + "Protocol=pipe\r\n"},
     nullptr,
     nullptr,
     {}},
    {"UnknownProtocolKeepsEarlierOne",
     {kSection + "Protocol=IPv4\r\n", kSection + "Protocol=tcp\r\n", ""},
     nullptr,
     nullptr,
     Ipv4(L"")},
    {"RegistryPortReplacesEarlierPort",
     {kSection + "Protocol=IPv4\r\nPort=5000\r\n", kSection + "Protocol=IPv4\r\n", ""},
     L"6100",
     L"6200",
     Ipv4(L"6100")},
    {"MissingRegistryPortEmptiesEarlierPort",
     {kSection + "Protocol=IPv4\r\nPort=5000\r\n", kSection + "Protocol=IPv4\r\n", ""},
     nullptr,
     L"6200",
     Ipv4(L"")},
    {"PortOfTheSameFileWinsOverRegistry",
     {kSection + "Protocol=IPv4\r\nPort=5000\r\n", kSection + "Protocol=IPv4\r\nPort=5001\r\n", ""},
     L"6100",
     nullptr,
     Ipv4(L"5001")},
    {"IPv6WithoutPortLeavesPortEmpty",
     {kSection + "Protocol=IPv6\r\n", "", ""},
     L"6100",
     L"6200",
     Ipv6()},
    {"EmptyAddressKeepsEarlierOne",
     {kSection + "Address=host1\r\n", kSection + "Address=\r\n", ""},
     nullptr,
     nullptr,
     At(L"host1")},
    {"DisableNagleOneThenZero",
     {kSection + "DisableNagle=1\r\n", "", kSection + "DisableNagle=0\r\n"},
     nullptr,
     nullptr,
     Nagle(false)},
    {"DisableNagleOneThenWord",
     {kSection + "DisableNagle=1\r\n", kSection + "DisableNagle=yes\r\n", ""},
     nullptr,
     nullptr,
     Nagle(false)},
    {"DisableNagleHugeValueIsOn",
     {kSection + "DisableNagle=4294967296\r\n", "", ""},
     nullptr,
     nullptr,
     Nagle(true)},
    {"LongAddressIsCut",
     {kSection + "Address=" + std::string(1500, 'a') + "\r\n", "", ""},
     nullptr,
     nullptr,
     At(std::wstring(1023, L'a'))},
    {"NumberedSectionIsRead",
     {kSection + "Port=1\r\n", Header(12) + "Address=host12\r\nPort=pipe12\r\n", ""},
     nullptr,
     nullptr,
     At(L"host12", L"pipe12"),
     12}};

TEST(ReadConfiguration, AppliesTheFilesInOrder) {
    for (const SettingsCase& c : kSettingsCases) {
        SCOPED_TRACE(c.name);
        ConfigEnvironment environment;
        WriteAll(environment, c.files);
        if (c.registryIPv4) environment.SetPort(ConnectionProtocol::IPv4, c.registryIPv4);
        if (c.registryIPv6) environment.SetPort(ConnectionProtocol::IPv6, c.registryIPv6);

        const ConnectionSettings settings = ReadConfiguration(c.index);
        EXPECT_EQ(settings.protocol, c.expected.protocol);
        EXPECT_EQ(std::wstring(settings.address), c.expected.address);
        EXPECT_EQ(std::wstring(settings.port), c.expected.port);
        EXPECT_EQ(settings.maxReceiveSize, c.expected.maxReceiveSize);
        EXPECT_EQ(settings.disableNagle, c.expected.disableNagle);
    }
}

const RegistryCase kRegistryCases[] = {
    {"ThreeCharacters", L"500", 8, true, L"500"},
    {"NineCharacters", L"123456789", 20, true, L"123456789"},
    {"TwelveCharacters", L"123456789012", 26, false, L""},
    {"TwentyBytesWithoutTerminator", L"1234567890XY", 20, false, L""},
    {"NineCharactersWithoutTerminator", L"123456789XY", 18, true, L"123456789"}};

TEST(ReadRegistryPort, ReadsAtMostNineCharacters) {
    for (const RegistryCase& c : kRegistryCases) {
        SCOPED_TRACE(c.name);
        ConfigEnvironment environment;
        environment.SetPortBytes(ConnectionProtocol::IPv4, c.data.c_str(), c.bytes);
        environment.SetPort(ConnectionProtocol::IPv6, L"7777");

        // The text held before must not show through behind an unterminated value.
        wchar_t port[kSettingTextCapacity];
        StoreSettingText(port, L"99999999999999999999");
        EXPECT_EQ(ReadRegistryPort(ConnectionProtocol::IPv4, port), c.expectedRead);
        EXPECT_EQ(std::wstring(port), c.expectedPort);
    }
}

}  // namespace
}  // namespace simlink
