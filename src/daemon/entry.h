// The daemon's entry: everything main() does, as a function tests can call.
// It prints the banner, reads the command line, and either answers it at once
// (help, version, sample configuration, validation) or runs the daemon.
#pragma once

namespace velmor::daemon {

int run(int argc, char** argv);

}  // namespace velmor::daemon
