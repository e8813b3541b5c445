/*
 * Declares the error the guardrail throws: one kind per verdict, built only through the static
 * factories. Its code() comes from the kind's position in the enum, and its token is filled only
 * by protectedTokenMissing.
 */
#pragma once

#include "Foundation/Error.h"

#include <string>

namespace hushnote {

// The guardrail's verdicts on a provider's output.
class CleanupGuardFailure : public Error {
public:
    // The last three came after the first five; they keep the first five's codes.
    enum class Kind {
        // code() is the ordinal, so protectedTokenMissing is 0 and controlCharacters is 7; moving
        // an entry changes the code reported for it.
        protectedTokenMissing,
        emptyOutput,
        outputTooLong,
        outputTooShort,
        tooManyWordsChanged,
        tooManyWordsAdded,
        answeredInsteadOfCleaning,
        controlCharacters,
    };

    static CleanupGuardFailure protectedTokenMissing(std::string token)
    {
        return CleanupGuardFailure(Kind::protectedTokenMissing, std::move(token));
    }
    static CleanupGuardFailure emptyOutput() { return CleanupGuardFailure(Kind::emptyOutput); }
    static CleanupGuardFailure outputTooLong() { return CleanupGuardFailure(Kind::outputTooLong); }
    static CleanupGuardFailure outputTooShort() { return CleanupGuardFailure(Kind::outputTooShort); }
    static CleanupGuardFailure tooManyWordsChanged() { return CleanupGuardFailure(Kind::tooManyWordsChanged); }
    static CleanupGuardFailure tooManyWordsAdded() { return CleanupGuardFailure(Kind::tooManyWordsAdded); }
    static CleanupGuardFailure answeredInsteadOfCleaning()
    {
        return CleanupGuardFailure(Kind::answeredInsteadOfCleaning);
    }
    static CleanupGuardFailure controlCharacters() { return CleanupGuardFailure(Kind::controlCharacters); }

    Kind kind() const noexcept { return kind_; }
    // The missing token for protectedTokenMissing, empty otherwise.
    const std::string& token() const noexcept { return token_; }

    std::string description() const override;
    std::string typeName() const override { return "HushnoteCore.CleanupGuardFailure"; }
    int code() const override { return static_cast<int>(kind_); }

    // Two failures are equal when kind and token match; for every kind but protectedTokenMissing
    // the token is empty, so the kind alone decides.
    bool operator==(const CleanupGuardFailure& other) const
    {
        return kind_ == other.kind_ && token_ == other.token_;
    }

private:
    // Private, so the factories are the only way to build one, and token_ stays empty unless
    // protectedTokenMissing sets it.
    explicit CleanupGuardFailure(Kind kind, std::string token = {}) : kind_(kind), token_(std::move(token)) {}

    Kind kind_;
    std::string token_;
};

} // namespace hushnote
