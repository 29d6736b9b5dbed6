// simlink-doctor.exe: the connection doctor as a program of its own, for a
// panel builder whose module does not connect. It needs the client alone.
#include "doctor_command.h"
#include "usage_exit.h"

int main(int argc, char** argv) {
    CLI::App app{"SimLink connection doctor: why does a SimLink client connect, or not?", "simlink-doctor"};
    app.allow_windows_style_options(false);  // as simhost: "/x" is an argument
    doctor::DoctorOptions options;
    doctor::AddDoctorOptions(app, options);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        return UsageExit(app, error);
    }
    return doctor::RunDoctor(options);
}
