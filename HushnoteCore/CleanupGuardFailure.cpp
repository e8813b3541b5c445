/*
 * Turns each guardrail verdict into a fixed English sentence. Only the missing-token verdict adds
 * a detail: the token itself, after the colon.
 */
#include "HushnoteCore/CleanupGuardFailure.h"

namespace hushnote {

std::string CleanupGuardFailure::description() const
{
    switch (kind_) {
    case Kind::protectedTokenMissing: return "Cleanup removed protected token: " + token_;
    case Kind::emptyOutput: return "Cleanup returned no text";
    case Kind::outputTooLong: return "Cleanup expanded the transcript too much";
    case Kind::outputTooShort: return "Cleanup removed too much transcript content";
    case Kind::tooManyWordsChanged: return "Cleanup changed too many transcript words";
    case Kind::tooManyWordsAdded: return "Cleanup added too many words to the transcript";
    case Kind::answeredInsteadOfCleaning: return "Cleanup answered or commented instead of cleaning the transcript";
    case Kind::controlCharacters: return "Cleanup returned control characters the transcript does not hold";
    }
    // Reached only when kind_ holds a value outside the enumerators, because every listed case
    // returns. With no default label, a compiler can warn when a new kind is left out of the
    // switch.
    return "Cleanup was rejected";
}

} // namespace hushnote
