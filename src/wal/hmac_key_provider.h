// Source of the 32-byte key that seals the log's checkpoints. The key never
// enters the log; the writer asks for it per checkpoint, replay per check.
#pragma once

#include "wal/wal_format.h"

namespace velmor::wal {

class IHmacKeyProvider {
public:
    virtual ~IHmacKeyProvider() = default;
    // The key; throws std::runtime_error when it cannot be had.
    virtual Key get_key() = 0;
    // Whether a key has been stored, without creating one. Once one exists every
    // log and snapshot is expected to carry seals under it.
    virtual bool has_key() { return true; }
};

}  // namespace velmor::wal
