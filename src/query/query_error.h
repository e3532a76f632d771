// The daemon's own error classes: one message each. The query parser throws
// QueryParseError; QueryExecutionError is what query execution may raise.
#pragma once

#include <stdexcept>
#include <string>

namespace velmor {

class VelmorError : public std::runtime_error {
public:
    explicit VelmorError(const std::string& message) : std::runtime_error(message) {}
};

class QueryParseError : public VelmorError {
public:
    explicit QueryParseError(const std::string& message) : VelmorError(message) {}
};

class QueryExecutionError : public VelmorError {
public:
    explicit QueryExecutionError(const std::string& message) : VelmorError(message) {}
};

}  // namespace velmor
