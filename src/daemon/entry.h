// The daemon's entry: everything main() does, as a function tests can call.
// It reads the command line and either answers it at once (help, version,
// sample configuration, validation, the log audit), printing nothing but the
// answer on standard output, or prints the banner and runs the daemon.
#pragma once

namespace velmor::daemon {

int run(int argc, char** argv);

}  // namespace velmor::daemon
