/*
 * Process entry point: hands the arguments to the daemon's run function and returns its status.
 */
#include "daemon/entry.h"

int main(int argc, char** argv) { return velmor::daemon::run(argc, argv); }
