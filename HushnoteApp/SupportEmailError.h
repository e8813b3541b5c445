/*
 * Declares an error value that holds one of two kinds and exposes it as text, a fixed type name
 * and a numeric code.
 */
#pragma once

#include "Foundation/Error.h"

namespace hushnote {

// The two ways composing the support e-mail can fail.
class SupportEmailError : public Error {
public:
    enum class Kind { emailServiceUnavailable, attachmentUnsupported };

    explicit SupportEmailError(Kind kind) : kind_(kind) {}

    Kind kind() const noexcept { return kind_; }
    std::string description() const override;
    std::string typeName() const override { return "HushnoteApp.SupportEmailError"; }
    // The code is the enumerator's position: emailServiceUnavailable is 0 and
    // attachmentUnsupported is 1, so reordering the enum changes the codes.
    int code() const override { return static_cast<int>(kind_); }

    bool operator==(const SupportEmailError&) const = default;

private:
    Kind kind_;
};

} // namespace hushnote
