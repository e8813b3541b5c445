/*
 * Error type for the managed Ollama server, comparable with ==, whose code() is the kind's
 * position in Kind: binaryMissing gives 0 and portUnavailable gives 4.
 */
#pragma once

#include "Foundation/Error.h"

#include <string>

namespace hushnote {

class ManagedOllamaServerError : public Error {
public:
    // portUnavailable came later and keeps the first four's codes.
    enum class Kind { binaryMissing, failedToStart, unhealthy, restartLimitReached, portUnavailable };

    explicit ManagedOllamaServerError(Kind kind) : kind_(kind) {}

    Kind kind() const noexcept { return kind_; }

    std::string description() const override;
    // The same fixed type name for every kind.
    std::string typeName() const override { return "HushnoteCore.ManagedOllamaServerError"; }
    int code() const override { return static_cast<int>(kind_); }

    bool operator==(const ManagedOllamaServerError&) const = default;

private:
    Kind kind_;
};

} // namespace hushnote
