// The doctor's options and its run for a command line. See doctor_command.h.
#include "doctor_command.h"

#include "diagnose.h"
#include "json_report.h"
#include "text_report.h"

#include <simlink/simlink_types.h>

#include <cstdio>

namespace doctor {

// The options are bound by reference, so `options` must live until the command line has been
// parsed.
void AddDoctorOptions(CLI::App& command, DoctorOptions& options) {
    command
        .add_option("--index", options.index,
                    "configuration index: 0 to 4294967295 (decimal or 0x hexadecimal), or none, "
                    "as the module opens")
        ->type_name("N|none")
        ->capture_default_str()
        ->check(CLI::Validator(
            [](const std::string& text) {
                // CLI11 takes an empty string as valid and any other as the error to show.
                // RunDoctor relies on this check.
                return ParseIndex(text) ? std::string()
                                        : "takes a number from 0 to 4294967295 (decimal or 0x "
                                          "hexadecimal), or none; not '" + text + "'";
            },
            "", "index"));
    command.add_flag("--json", options.json, "print one JSON object (fields in docs/doctor.md) instead of text");
    // These codes repeat ExitCode in findings.h, and the 2 s repeats kOpenReplyWait; change them
    // together.
    command.footer(
        "Runs the client's own open for the index and says why it connects or not.\n"
        "exit code: 0 connected and answered, 1 not connected, 2 bad usage,\n"
        "           3 connected but no open reply in 2 s (is it the simulator?)");
}

// `options.index` must be a text that ParseIndex accepts, as the default and any validated option
// are, because the result is used without a test.
int RunDoctor(const DoctorOptions& options) {
    const Report report = Diagnose(*ParseIndex(options.index));
    // Invalid UTF-8 is replaced by U+FFFD; the library's default handler would throw instead. The
    // indent of -1 keeps the object on one line.
    const std::string text =
        options.json ? ToJson(report).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n"
                     : FormatText(report);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return ExitCodeOf(report);
}

std::optional<uint32_t> ParseIndex(const std::string& text) {
    if (text == "none") return simlink::kNoConfiguration;
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const size_t start = hex ? 2 : 0;
    // The limits keep `value` far from overflowing 64 bits. Leading zeros count, so eleven decimal
    // digits are refused whatever their value. A bare "0x" is not taken as hexadecimal and fails
    // at the "x".
    if (text.size() == start || text.size() - start > (hex ? 8u : 10u)) return std::nullopt;
    uint64_t value = 0;
    for (size_t i = start; i < text.size(); ++i) {
        const char c = text[i];
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (hex && c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (hex && c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return std::nullopt;
        }
        value = value * (hex ? 16u : 10u) + static_cast<uint64_t>(digit);
    }
    // Ten decimal digits can still be too large: 4294967296 is refused here.
    if (value > 0xFFFFFFFFull) return std::nullopt;
    return static_cast<uint32_t>(value);
}

}  // namespace doctor
