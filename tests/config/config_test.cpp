// Connection configuration from real files in the three folders and real
// registry values.
#include "config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "open_observer.h"

#include "config_environment.h"

namespace simlink {
namespace {

using testing::ConfigEnvironment;

// Text of one "SimLink.cfg" per folder; empty means no file there.
struct Files {
    // The members stand in the order in which the files are applied, and the tables below fill
    // them by position, so reordering them would change what the cases mean.
    std::string publicDocuments;
    std::string documents;
    std::string currentDirectory;
};

// Writes all three, the empty ones too, so each folder ends up with this case's file or with none.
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
    // Zero when the index may be used, otherwise the error code.
    uint32_t expected;
};

// What the settings must hold after all files were applied.
struct Expected {
    // The defaults here are the settings of a run in which no file changes anything, so a case
    // names only what differs.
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
    // Last and defaulted, so that cases for the plain section can leave it out.
    uint32_t index = 0;
};

// The case tables below build their texts from these two strings while the program starts. Objects
// of one file are initialised in the order they are written, so the strings must stay above the
// tables.
const std::string kSection = Header(0);
// Each value differs from its default, so a file that was applied by mistake shows in every
// setting.
const std::string kEverything =
    "Protocol=IPv4\r\nAddress=somewhere\r\nPort=1\r\nMaxReceiveSize=99999\r\nDisableNagle=1\r\n";

// Takes the port as well, because setting this protocol can replace the port with the registry's.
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
// False is also the default, so cases that expect it turn the setting on in an earlier file first.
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
    // Counts bytes, not characters: "500" with its terminator is 8, while 18 bytes of
    // "123456789XY" end right after the 9, without one.
    unsigned long bytes;
    bool expectedRead;
    std::wstring expectedPort;
    // What an observer is told.
    RegistryPortOutcome outcome;
    unsigned long type = REG_SZ;
};

// Every report of the configuration steps, as words in the order made.
class ReportWords final : public OpenObserver {
public:
    void ConfigFileProbed(const ConfigFileReport& r) override {
        Add(std::string(r.phase == ConfigPhase::IndexCheck ? "check" : "read") + ":" +
            (r.path == nullptr ? "skipped" : r.exists ? "exists" : "missing") +
            (r.sectionPresent ? "+section" : ""));
    }
    void KeyRead(const KeyReport& r) override {
        Add(Narrow(r.key) + "=" + Narrow(r.value) + ":" + simlink::EffectName(r.effect));
    }
    void RegistryPortRead(const RegistryPortReport& r) override {
        outcomes.push_back(r.outcome);
        types.push_back(r.type);
        Add(std::string("registry") + (r.family == ConnectionProtocol::IPv6 ? "6" : "4") + ":" +
            Narrow(r.port));
    }
    void IndexChecked(uint32_t, const wchar_t* section, uint32_t result) override {
        Add("index:" + Narrow(section) + "=" + std::to_string(result));
    }

    // Grows over all calls made with this observer, so each case needs a fresh one.
    std::string words;
    std::vector<RegistryPortOutcome> outcomes;
    std::vector<uint32_t> types;

private:
    static std::string Narrow(const wchar_t* text) {
        std::string out;
        for (; *text != L'\0'; ++text) out += static_cast<char>(*text);
        return out;
    }
    void Add(const std::string& word) { words += (words.empty() ? "" : " ") + word; }
};

TEST(ReadRegistryPort, EachFamilyHasItsValueAndAMissingOneEmptiesThePort) {
    ConfigEnvironment environment;
    // Only the IPv6 value exists, so a read that mixed up the families would succeed for IPv4 and
    // fail the first check.
    environment.SetPort(ConnectionProtocol::IPv6, L"600");
    wchar_t port[kSettingTextCapacity];
    // An old port is put in first, to show that a failed read clears the field and does not just
    // return false.
    StoreSettingText(port, L"5000");
    EXPECT_FALSE(ReadRegistryPort(ConnectionProtocol::IPv4, port));
    EXPECT_EQ(std::wstring(port), L"");
    EXPECT_TRUE(ReadRegistryPort(ConnectionProtocol::IPv6, port));
    EXPECT_EQ(std::wstring(port), L"600");
}

// Index 0 and kNoConfiguration pass without any file; another index needs its section in at least
// one folder. A header with no key lines does not count as a section, and "SimLink.70" must not be
// taken for index 7.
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
        // Made anew for each case: its destructor removes the files, so nothing carries over to
        // the next one.
        ConfigEnvironment environment;
        WriteAll(environment, c.files);
        EXPECT_EQ(CheckConfigIndex(c.index), c.expected);
    }
}

// Files are applied in turn, and a later one overrides only the keys it gives a value.
// MaxReceiveSize can only rise: 50000 then 45000 stays 50000, while -1 is taken as unsigned and
// becomes 0xFFFFFFFF. DisableNagle is on for any number but 0, and 4294967296 saturates where
// wrapping would turn it into 0. The registry port is fetched only when a protocol is set while an
// earlier port is held: 5000 from the first file becomes 6100 at the second file's Protocol=IPv4,
// and 5001 if that file has its own Port. With no earlier port it stays empty.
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
    {"DisableNagleNegativeIsOn",
     {kSection + "DisableNagle=-1\r\n", "", ""},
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
        // With null nothing is written, and the value is truly missing because the environment's
        // constructor has removed any old one.
        if (c.registryIPv4) environment.SetPort(ConnectionProtocol::IPv4, c.registryIPv4);
        if (c.registryIPv6) environment.SetPort(ConnectionProtocol::IPv6, c.registryIPv6);

        // Called without CheckConfigIndex before it, so the cases test the reading alone.
        const ConnectionSettings settings = ReadConfiguration(c.index);
        EXPECT_EQ(settings.protocol, c.expected.protocol);
        // Wrapped in a string so that the texts are compared, not the addresses of two arrays.
        EXPECT_EQ(std::wstring(settings.address), c.expected.address);
        EXPECT_EQ(std::wstring(settings.port), c.expected.port);
        EXPECT_EQ(settings.maxReceiveSize, c.expected.maxReceiveSize);
        EXPECT_EQ(settings.disableNagle, c.expected.disableNagle);
    }
}

using enum RegistryPortOutcome;
// The limit is nine characters, with or without a terminator: 20 bytes pass when the last two are
// the terminator, and are too long when they hold a tenth character. The text is not checked as a
// port number, so "65536" and "http" come back as they are, and so does a value of another
// registry type.
const RegistryCase kRegistryCases[] = {
    {"ThreeCharacters", L"500", 8, true, L"500", Read},
    {"NineCharacters", L"123456789", 20, true, L"123456789", Read},
    {"TwelveCharacters", L"123456789012", 26, false, L"", TooLong},
    {"TwentyBytesWithoutTerminator", L"1234567890XY", 20, false, L"", TooLong},
    {"NineCharactersWithoutTerminator", L"123456789XY", 18, true, L"123456789", Read},
    {"LastPort", L"65535", 12, true, L"65535", Read},
    {"ExpandableString", L"500", 8, true, L"500", Read, REG_EXPAND_SZ},
    {"AboveTheLastPort", L"65536", 12, true, L"65536", Read},
    {"ZeroPort", L"0", 4, true, L"0", Read},
    {"ServiceName", L"http", 10, true, L"http", Read},
    {"Empty", L"", 2, true, L"", Read},
    // 50000 as a number: the bytes 50 C3 00 00 read as one character.
    {"NumberValue", std::wstring(1, static_cast<wchar_t>(50000)) + L'\0', 4, true,
     std::wstring(1, static_cast<wchar_t>(50000)), Read, REG_DWORD}};

// With or without an observer the same port comes out; the observer is told
// what was found.
TEST(ReadRegistryPort, ReadsAtMostNineCharacters) {
    for (const RegistryCase& c : kRegistryCases) {
        SCOPED_TRACE(c.name);
        ConfigEnvironment environment;
        environment.SetPortBytes(ConnectionProtocol::IPv4, c.data.c_str(), c.bytes, c.type);
        // A decoy: reading the wrong family's value would give 7777.
        environment.SetPort(ConnectionProtocol::IPv6, L"7777");

        ReportWords observer;
        // The casts give both list elements one type, which the loop needs to deduce it. Only the
        // second pass has an observer.
        for (OpenObserver* watching : {static_cast<OpenObserver*>(nullptr),
                                       static_cast<OpenObserver*>(&observer)}) {
            // The text held before must not show through behind an unterminated value.
            wchar_t port[kSettingTextCapacity];
            StoreSettingText(port, L"99999999999999999999");
            EXPECT_EQ(ReadRegistryPort(ConnectionProtocol::IPv4, port, watching), c.expectedRead);
            EXPECT_EQ(std::wstring(port), c.expectedPort);
        }
        // One report, from the observed pass. It is an ASSERT because the next lines index into
        // the list.
        ASSERT_EQ(observer.outcomes.size(), 1u);
        EXPECT_EQ(observer.outcomes[0], c.outcome);
        // The type as found, so that a tool can tell a string from other data.
        if (c.outcome == Read) {
            // Checked only for values that were read; for one that is too long the case makes no
            // claim about the type.
            EXPECT_EQ(observer.types[0], c.type);
        }
    }
}

TEST(ReadRegistryPort, ReportsAMissingValueAndAMissingKey) {
    ConfigEnvironment environment;
    ReportWords observer;
    wchar_t port[kSettingTextCapacity];
    // The environment removes the port values but leaves the key, so this first read may find
    // either one missing.
    EXPECT_FALSE(ReadRegistryPort(ConnectionProtocol::IPv4, port, &observer));
    // Writing the other family's value creates the key if need be, so the second read can only
    // report a missing value.
    environment.SetPort(ConnectionProtocol::IPv6, L"7777");
    EXPECT_FALSE(ReadRegistryPort(ConnectionProtocol::IPv4, port, &observer));
    ASSERT_EQ(observer.outcomes.size(), 2u);
    // The key may be left from another program's run; its value never is.
    EXPECT_TRUE(observer.outcomes[0] == NoKey || observer.outcomes[0] == NoValue);
    EXPECT_EQ(observer.outcomes[1], NoValue);
}

struct ReportCase {
    const char* name;
    Files files;
    uint32_t index;
    std::string words;  // what ReportWords makes of the check and the reading
};

// The reports of CheckConfigIndex and ReadConfiguration for one index: each
// file probed, each key read with its effect, the registry reads they cause.
TEST(ReadConfiguration, ReportsEveryFileAndKeyWithItsEffect) {
    const std::string allKeys = "index:SimLink.7=0 read:exists+section "
                                "Protocol=IPv4:protocol Address=somewhere:address Port=1:port "
                                "MaxReceiveSize=99999:raised DisableNagle=1:nagle";
    const std::string noKeys =
        "Protocol=:none Address=:none Port=:none MaxReceiveSize=:none DisableNagle=:none";
    const ReportCase cases[] = {
        {"EveryKeyInTheFirstFile",
         {Header(7) + kEverything, "", ""}, 7,
         "check:exists+section " + allKeys + " read:missing " + noKeys + " read:missing " +
             noKeys},
        {"SectionMissingInEveryFile",
         {Header(70) + "Port=1\r\n", "", Header(7)}, 7,
         "check:exists check:missing check:exists index:SimLink.7=3"},
        {"IndexZeroIsNotChecked",
         {"", Header(0) + "Protocol=carrier pigeon\r\nMaxReceiveSize=1000\r\n", ""}, 0,
         "index:SimLink=0 read:missing " + noKeys + " read:exists+section "
         "Protocol=carrier pigeon:unrecognised Address=:none Port=:none "
         "MaxReceiveSize=1000:kept DisableNagle=:none read:missing " + noKeys},
        // A port gathered by the first file is replaced by the registry's
        // when the second sets IPv6; the second's own Port then wins.
        {"ProtocolRefreshesAGatheredPort",
         {Header(0) + "Port=5000\r\n", Header(0) + "Protocol=IPv6\r\nPort=6000\r\n", ""}, 0,
         "index:SimLink=0 read:exists+section Protocol=:none Address=:none Port=5000:port "
         "MaxReceiveSize=:none DisableNagle=:none read:exists+section registry6:7777 "
         "Protocol=IPv6:protocol and registry port Address=:none Port=6000:port MaxReceiveSize=:none "
         "DisableNagle=:none read:missing " + noKeys},
        {"NoConfigurationReadsNothing", {Header(0) + kEverything, "", ""}, kNoConfiguration,
         "index:SimLink.4294967295=0"},
    };
    for (const ReportCase& c : cases) {
        SCOPED_TRACE(c.name);
        ConfigEnvironment environment;
        WriteAll(environment, c.files);
        environment.SetPort(ConnectionProtocol::IPv6, L"7777");
        ReportWords observer;
        if (CheckConfigIndex(c.index, &observer) == 0) {
            const ConnectionSettings observed = ReadConfiguration(c.index, &observer);
            const ConnectionSettings unobserved = ReadConfiguration(c.index);
            EXPECT_EQ(observed.observer, &observer);
            EXPECT_EQ(unobserved.observer, nullptr);
            EXPECT_EQ(std::wstring(observed.port), std::wstring(unobserved.port));
            EXPECT_EQ(observed.protocol, unobserved.protocol);
        }
        EXPECT_EQ(observer.words, c.words);
    }
}

}  // namespace
}  // namespace simlink
