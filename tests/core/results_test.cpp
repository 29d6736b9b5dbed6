// The symbols ResultName gives the client's results, and none for others.
#include <simlink/results.h>

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ResultName, NamesEachCodeTheClientReturnsAndNoOther) {
    struct Row {
        uint32_t code;
        const char* name;  // null: not one of the client's codes
    };
    const Row rows[] = {
        {0x00000000, "S_OK"},
        {0x80004005, "E_FAIL"},
        {0x80070057, "E_INVALIDARG"},
        {simlink::kTextTooLong, "HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER)"},
        {simlink::kStatusLinkFailed, "STATUS_LINK_FAILED"},
        {simlink::kStatusPipeBroken, "STATUS_PIPE_BROKEN"},
        {simlink::kStatusRemoteDisconnect, "STATUS_REMOTE_DISCONNECT"},
        {simlink::kStatusConnectionReset, "STATUS_CONNECTION_RESET"},
        {simlink::kStatusCancelled, "STATUS_CANCELLED"},
        {simlink::kCodeAbort, "E_ABORT"},
        {simlink::kCodeOutOfMemory, "E_OUTOFMEMORY"},
        {0x00000001, nullptr},  // S_FALSE
        {0x80070005, nullptr},  // a Win32 error the client never records by name
        {0xC0000001, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.code);
        const char* name = simlink::ResultName(static_cast<int32_t>(row.code));
        if (row.name == nullptr)
            EXPECT_EQ(name, nullptr);
        else
            EXPECT_EQ(name != nullptr ? std::string(name) : std::string("(null)"), row.name);
    }
}

}  // namespace
