/*
 * Declares the error a key source throws when it cannot observe the dictation key, carrying one
 * Kind that sets both its description and its numeric code.
 */
#pragma once

#include "Foundation/Error.h"

namespace hushnote {

// A key source that cannot observe the dictation key.
class KeySourceError : public Error {
public:
    enum class Kind {
        displayUnavailable,
        inputExtensionMissing,
        keyNotVisible,
        inputDevicesUnreadable,
        portalUnavailable,
        shortcutRefused,
        toggleUnavailable,
    };

    explicit KeySourceError(Kind kind) : kind_(kind) {}

    Kind kind() const noexcept { return kind_; }
    std::string description() const override;
    std::string typeName() const override { return "HushnoteApp.KeySourceError"; }
    // The code is the kind's position in Kind, so reordering or inserting kinds changes the codes
    // of those after it.
    int code() const override { return static_cast<int>(kind_); }

private:
    Kind kind_;
};

} // namespace hushnote
