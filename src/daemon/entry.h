// The daemon's entry: everything main() does, as a function tests can call.
#pragma once

namespace velmor::daemon {

int run(int argc, char** argv);

}  // namespace velmor::daemon
