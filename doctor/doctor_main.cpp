// simlink-doctor.exe: the connection doctor as a program of its own, for a
// panel builder whose module does not connect. It needs the client alone.
#include "doctor_command.h"
#include "usage_exit.h"

int main(int argc, char** argv) {
    CLI::App app{"SimLink connection doctor: why does a SimLink client connect, or not?", "simlink-doctor"};
    return RunCommandLine<doctor::DoctorOptions>(app, argc, argv, doctor::AddDoctorOptions, doctor::RunDoctor);
}
