// The update helper's entry point: runs on the process's command line with the POSIX services.
#include "helper_run.h"
#include "platform/posix.h"

int main(int argc, char** argv) {
    using namespace ordwick::update_helper;
    PosixHelperSystem system;
    PosixFileOperations files;
    PosixSleeper sleeper;
    return run_update_helper(split_command_line(argc, argv), system, files, sleeper);
}
