/*
 * Pins the behaviour of DiagnosticsStore, the app's observable status record, and of SystemFacts,
 * which supplies the version, OS and memory facts the store is built with. Each test builds the
 * store from a FakePermissions object, changes the fake's fields, and makes the store re-read them
 * through refreshPermissions. The setters are checked for the rules they keep: a failed setup item
 * resists later progress reports, the derived readiness flags combine model and permission state,
 * and observers hear one Property per actual change.
 */
#include "HushnoteApp/DiagnosticsStore.h"
#include "tests/Fakes/FakePlatform.h"

#include <gtest/gtest.h>

namespace hushnote {
namespace {

using Property = DiagnosticsStore::Property;

TEST(DiagnosticsStore, StartsWithTheDocumentedValues)
{
    testing::FakePermissions permissions;
    // An untrusted accessibility flag is reported as denied, not notDetermined, as the
    // accessibility check below expects.
    permissions.accessibilityTrusted = false;
    permissions.microphone = PermissionState::notDetermined;
    // The SystemFacts values passed here come back unchanged through appVersion and memory.
    DiagnosticsStore store(permissions, SystemFacts{"1.0 (3)", "Debian", 42});
    EXPECT_EQ(store.dictationState(), DictationState::idle);
    EXPECT_EQ(store.detail(), "Starting local services");
    EXPECT_FALSE(store.hasError());
    EXPECT_EQ(store.accessibility(), PermissionState::denied);
    EXPECT_EQ(store.microphone(), PermissionState::notDetermined);
    EXPECT_EQ(store.whisperModel(), "Not configured");
    EXPECT_EQ(store.whisperSetup(), (SetupItemState{SetupItemStatus::pending, "Waiting to install Whisper", std::nullopt}));
    EXPECT_EQ(store.gemmaSetup(), (SetupItemState{SetupItemStatus::pending, "Waiting to install Gemma", std::nullopt}));
    // The metrics buffer is sized for 20 samples from construction on.
    EXPECT_EQ(store.metrics().capacity(), 20);
    EXPECT_FALSE(store.localModelsReady());
    EXPECT_FALSE(store.setupComplete());
    EXPECT_EQ(store.appVersion(), "1.0 (3)");
    EXPECT_EQ(store.memory(), 42u);
}

TEST(DiagnosticsStore, ASetupItemsFailureStaysUntilItIsReadyOrANewInstallBegins)
{
    testing::FakePermissions permissions;
    DiagnosticsStore store(permissions, {});
    const SetupItemState failed{SetupItemStatus::failed, "Asset install failed", std::nullopt};
    // Once failed, the Gemma item ignores the settingUp and pending reports that follow, so the
    // failure stays in place.
    store.setGemmaSetup(failed);
    store.setGemmaSetup({SetupItemStatus::settingUp, "Starting Gemma cleanup runtime", std::nullopt});
    store.setGemmaSetup({SetupItemStatus::pending, "Waiting", std::nullopt});
    EXPECT_EQ(store.gemmaSetup(), failed);
    const SetupItemState failedAgain{SetupItemStatus::failed, "Gemma cleanup is unavailable", std::nullopt};
    // A second failure does replace the first, detail text included.
    store.setGemmaSetup(failedAgain);
    EXPECT_EQ(store.gemmaSetup(), failedAgain);
    const SetupItemState ready{SetupItemStatus::ready, "Gemma is ready", std::nullopt};
    store.setGemmaSetup(ready);
    EXPECT_EQ(store.gemmaSetup(), ready);

    store.setWhisperSetup(failed);
    // restartSetup clears a failure: both items return to their initial pending texts, whatever
    // state they held.
    store.restartSetup();
    EXPECT_EQ(store.whisperSetup(), (SetupItemState{SetupItemStatus::pending, "Waiting to install Whisper", std::nullopt}));
    EXPECT_EQ(store.gemmaSetup(), (SetupItemState{SetupItemStatus::pending, "Waiting to install Gemma", std::nullopt}));
}

TEST(DiagnosticsStore, DerivedFlagsNeedModelsAndBothPermissions)
{
    testing::FakePermissions permissions;
    permissions.microphone = PermissionState::notDetermined;
    DiagnosticsStore store(permissions, {});
    // With Whisper ready, only the Gemma status decides localModelsReady in the loop: pending and
    // settingUp give false, failed and ready give true.
    store.setWhisperSetup({SetupItemStatus::ready, "Ready", std::nullopt});
    // The clean-up model is optional, but its attempt must have ended.
    const std::vector<std::pair<SetupItemStatus, bool>> cleanup{{SetupItemStatus::pending, false},
        {SetupItemStatus::settingUp, false}, {SetupItemStatus::failed, true}, {SetupItemStatus::ready, true}};
    for (const auto& [status, ready] : cleanup) {
        store.setGemmaSetup({status, "Clean-up", std::nullopt});
        EXPECT_EQ(store.localModelsReady(), ready) << toString(status);
    }
    store.setWhisperSetup({SetupItemStatus::failed, "Missing", std::nullopt});
    EXPECT_FALSE(store.localModelsReady()) << "no dictation without the speech model";
    store.setWhisperSetup({SetupItemStatus::ready, "Ready", std::nullopt});
    store.setGemmaSetup({SetupItemStatus::ready, "Ready", SetupItemProgress{10, 10}});
    EXPECT_TRUE(store.localModelsReady());
    // Models alone are not enough: the microphone is still notDetermined, so setupComplete stays
    // false.
    EXPECT_FALSE(store.setupComplete());
    permissions.microphone = PermissionState::authorized;
    // The store only sees the fake's new microphone value after refreshPermissions; passing false
    // leaves launch-at-login unread.
    store.refreshPermissions(false);
    EXPECT_TRUE(store.setupComplete());
    permissions.accessibilityTrusted = false;
    // Withdrawing accessibility after completion turns setupComplete back to false, so the flag is
    // recomputed on each refresh rather than latched.
    store.refreshPermissions(false);
    EXPECT_EQ(store.accessibility(), PermissionState::denied);
    EXPECT_FALSE(store.setupComplete());
}

TEST(DiagnosticsStore, LaunchAtLoginIsOnlyReadWhenAsked)
{
    testing::FakePermissions permissions;
    DiagnosticsStore store(permissions, {});
    permissions.launchAtLogin = true;
    // With false the launch-at-login value is not read, so the store keeps its initial false
    // although the fake now reports true.
    store.refreshPermissions(false);
    EXPECT_FALSE(store.launchAtLogin());
    store.refreshPermissions(true);
    EXPECT_TRUE(store.launchAtLogin());
    permissions.launchAtLogin = false;
    // A true refresh reads the value each time, so it can turn off again as well as on.
    store.refreshPermissions(true);
    EXPECT_FALSE(store.launchAtLogin());
}

TEST(DiagnosticsStore, ScratchpadAppendsWithOneSeparatorAndCountsRevisions)
{
    testing::FakePermissions permissions;
    DiagnosticsStore store(permissions, {});
    std::vector<Property> changes;
    // The observer records each Property as it is announced; the returned id is what
    // removeObserver takes later.
    const auto id = store.addObserver([&](Property p) { changes.push_back(p); });
    store.appendToScratchpad("first ");
    store.appendToScratchpad("second ");
    // No separator goes before the first append onto an empty pad; later appends add one space
    // even when the text already ends in one, so "first " plus "second " gives two spaces between
    // the words.
    EXPECT_EQ(store.dictationScratchpad(), "first  second ");
    EXPECT_EQ(store.dictationScratchpadAppendRevision(), 2);
    // Each append announces the text first and the revision second, once per call.
    EXPECT_EQ(changes, (std::vector<Property>{Property::dictationScratchpad, Property::dictationScratchpadAppendRevision,
                           Property::dictationScratchpad, Property::dictationScratchpadAppendRevision}));

    // Writing an unchanged value announces nothing; removed observers hear nothing.
    changes.clear();
    // This equals the initial detail text, so no notification is sent.
    store.setDetail("Starting local services");
    EXPECT_TRUE(changes.empty());
    store.setDetail("Ready");
    EXPECT_EQ(changes, std::vector<Property>{Property::detail});
    store.removeObserver(id);
    store.setHasError(true);
    EXPECT_EQ(changes.size(), 1u);
}

TEST(SystemFacts, AppVersionFallsBackForMissingKeys)
{
    EXPECT_EQ(SystemFacts::appVersionFrom({{"CFBundleShortVersionString", "1.2"}, {"CFBundleVersion", "7"}}), "1.2 (7)");
    // With no keys both parts fall back, "development" for the short version and "local" for the
    // build; a build number alone still fills the parentheses.
    EXPECT_EQ(SystemFacts::appVersionFrom({}), "development (local)");
    EXPECT_EQ(SystemFacts::appVersionFrom({{"CFBundleVersion", "7"}}), "development (7)");
    // A bundle path that does not exist yields the fallback version, while memory and the OS
    // description come from the running system and the OS text is expected to mention the kernel.
    const auto facts = SystemFacts::current("/nonexistent");
    EXPECT_EQ(facts.appVersion, "development (local)");
    EXPECT_GT(facts.memory, 0u);
    EXPECT_NE(facts.macOSVersion.find("kernel"), std::string::npos);
}

} // namespace
} // namespace hushnote
