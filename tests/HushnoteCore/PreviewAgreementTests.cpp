#include "HushnoteCore/PreviewAgreement.h"

#include <gtest/gtest.h>

namespace hushnote {
namespace {

TEST(PreviewAgreement, SettlesOnlyWhatTwoSuccessivePassesAgreeOnAndNeverTakesItBack)
{
    struct Step {
        const char* pass;
        const char* settled;
        const char* tentative;
    };
    // One dictation's passes, in order.
    const Step steps[] = {
        {"the cat", "", "the cat"},
        {"the cat sat", "the cat", "sat"},
        {"the cat sad on", "the cat", "sad on"},
        {"the cat sat on the", "the cat", "sat on the"},
        {"the cat sat on the mat", "the cat sat on the", "mat"},
        // A pass that hears the settled words differently changes nothing settled.
        {"a cat sat on the mat.", "the cat sat on the", "mat."},
        {"the cat sat on the mat.", "the cat sat on the", "mat."},
        {"the  cat sat on\tthe mat. It", "the cat sat on the mat.", "It"},
        // A pass shorter than the settled words shows only them.
        {"the cat", "the cat sat on the mat.", ""},
    };
    PreviewAgreement agreement;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.pass);
        agreement.add(step.pass);
        EXPECT_EQ(agreement.settled(), step.settled);
        EXPECT_EQ(agreement.tentative(), step.tentative);
    }
    agreement.reset();
    EXPECT_EQ(agreement.settled(), "");
    agreement.add("mat. It was");
    EXPECT_EQ(agreement.settled(), "");
    EXPECT_EQ(agreement.tentative(), "mat. It was");
    EXPECT_EQ(agreement.settledWordCount(), 0u);
}

} // namespace
} // namespace hushnote
