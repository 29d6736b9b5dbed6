// The doctor's command line, declared once for both ways in: the program
// simlink-doctor.exe and the stand-in simulator's `simhost doctor`.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace doctor {

struct DoctorOptions {
    std::string index = "none";
    bool json = false;
};

// Declares the options, their help and the exit codes on `command`.
void AddDoctorOptions(CLI::App& command, DoctorOptions& options);

// Diagnoses, prints the report on standard output, and returns the exit code
// (findings.h).
int RunDoctor(const DoctorOptions& options);

// "none" or a decimal (or 0x hexadecimal) number up to 4294967295.
std::optional<uint32_t> ParseIndex(const std::string& text);

}  // namespace doctor
