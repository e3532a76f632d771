// Whole-buffer reads and writes on a descriptor and the folder sync that makes
// a rename durable: the loops every file writer and reader here needs.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace velmor::util {

// Writes every byte, retrying short writes and EINTR. False on the first
// failure, with errno from the failing call.
bool write_all(int fd, const void* data, std::size_t size);

// Reads until `max` bytes or end of file, retrying short reads and EINTR.
// The number of bytes read, or -1 on an error (errno from the failing call).
ssize_t read_up_to(int fd, void* buf, std::size_t max);

// Syncs a folder so that a rename or a new entry in it survives a power loss.
bool sync_directory(const std::string& dir);

}  // namespace velmor::util
