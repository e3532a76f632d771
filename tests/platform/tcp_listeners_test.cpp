/*
 * Checks the listener lookups against a fixture proc tree. Listening inodes for a port are
 * gathered from both net/tcp and net/tcp6, keeping only rows in state 0A on that exact port with a
 * nonzero inode. The holder lookup then walks each pid's fd folder for socket links to those
 * inodes, ignoring a pipe with the same number, and returns the pids in ascending order.
 */
#include "platform/tcp_listeners.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace fs = std::filesystem;
using velmor::testing::TempDir;

namespace {

const char* kHeader = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

// Builds one table row with every other column fixed, so only the local address, state and inode
// vary between rows.
std::string row(const char* local, const char* state, const char* inode) {
    return std::string("   0: ") + local + " 00000000:0000 " + state + " 00000000:00000000 00:00000000 00000000  1000 0 " +
           inode + " 1 0000000000000000 100 0 0 10 0\n";
}

}  // namespace

TEST(TcpListeners, ListeningInodesAndTheirHolders) {
    TempDir proc;
    // Port 9477 is 0x2505.
    proc.write("net/tcp", std::string(kHeader) + row("0100007F:2505", "0A", "555") +  // listening: counted
                              row("0100007F:2505", "01", "556") +                     // established: not
                              row("0100007F:2506", "0A", "557") +                     // other port
                              row("0100007F:2505", "0A", "0"));                       // no inode
    proc.write("net/tcp6", std::string(kHeader) + row("00000000000000000000000001000000:2505", "0A", "777"));
    EXPECT_EQ(velmor::platform::listening_socket_inodes(9477, proc.path().string()),
              (std::set<std::uint64_t>{555, 777}));
    EXPECT_TRUE(velmor::platform::listening_socket_inodes(80, proc.path().string()).empty());

    fs::create_directories(proc.path() / "42/fd");
    fs::create_directories(proc.path() / "7/fd");
    fs::create_directories(proc.path() / "9/fd");
    fs::create_symlink("socket:[777]", proc.path() / "42/fd/5");
    fs::create_symlink("pipe:[555]", proc.path() / "9/fd/1");  // same number, not a socket
    fs::create_symlink("socket:[555]", proc.path() / "7/fd/3");
    fs::create_symlink("socket:[123]", proc.path() / "7/fd/4");
    EXPECT_EQ(velmor::platform::pids_holding_sockets({555, 777}, proc.path().string()), (std::vector<int>{7, 42}));
    // An empty inode set matches no process.
    EXPECT_TRUE(velmor::platform::pids_holding_sockets({}, proc.path().string()).empty());
}
