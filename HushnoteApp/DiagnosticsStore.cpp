/*
 * Backs the status store the user interface observes. Setup statuses get their names here, and
 * build and machine facts are read once from Info.json, /etc/os-release, uname and sysconf. Every
 * change to a field notifies the registered observers synchronously, keyed by increasing IDs.
 * InputPaths turns the chosen key source into the wording of status texts. The readiness checks
 * combine the setup items and the two permissions.
 */
#include "HushnoteApp/DiagnosticsStore.h"

#include "HushnoteApp/ApplicationPaths.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>

namespace hushnote {

std::string_view toString(SetupItemStatus status)
{
    switch (status) {
    case SetupItemStatus::pending: return "pending";
    case SetupItemStatus::settingUp: return "settingUp";
    case SetupItemStatus::ready: return "ready";
    case SetupItemStatus::failed: return "failed";
    }
    // Reached only for a value outside the enum, which then reads as "pending".
    return "pending";
}

namespace {

std::string distributionName()
{
    std::ifstream in("/etc/os-release");
    std::string line;
    while (std::getline(in, line)) {
        // rfind at position 0 is a prefix test; 12 is the length of "PRETTY_NAME=".
        if (line.rfind("PRETTY_NAME=", 0) == 0) {
            auto value = line.substr(12);
            // The first and last characters are dropped when the value starts with a quote, so
            // PRETTY_NAME="Example Linux 1" gives Example Linux 1.
            if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'')) {
                value = value.substr(1, value.size() - 2);
            }
            return value;
        }
    }
    // Reached when the file is absent or has no PRETTY_NAME line.
    return "Linux";
}

} // namespace

std::string SystemFacts::appVersionFrom(const std::map<std::string, std::string>& info)
{
    const auto lookup = [&](const char* key, const char* fallback) {
        const auto it = info.find(key);
        // A missing or empty value takes the fallback, so {"CFBundleShortVersionString": "1.2"}
        // gives "1.2 (local)".
        return it == info.end() || it->second.empty() ? std::string(fallback) : it->second;
    };
    return lookup("CFBundleShortVersionString", "development") + " ("
        + lookup("CFBundleVersion", "local") + ")";
}

SystemFacts SystemFacts::current(const std::filesystem::path& resourceDirectory)
{
    SystemFacts facts;
    facts.appVersion = appVersionFrom(readInfoDictionary(resourceDirectory / "Info.json"));
    facts.macOSVersion = distributionName();
    struct utsname names {};
    // The kernel release is appended only when uname succeeds, giving e.g. "<pretty name> (kernel
    // 6.8.0)".
    if (::uname(&names) == 0) {
        facts.macOSVersion += std::string(" (kernel ") + names.release + ")";
    }
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    // sysconf returns -1 on failure, and memory then stays 0. The product is taken in 64 bits, so
    // 4,194,304 pages of 4096 bytes gives 17,179,869,184 without overflowing a long.
    if (pages > 0 && pageSize > 0) {
        facts.memory = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
    }
    return facts;
}

DiagnosticsStore::DiagnosticsStore(Permissions& permissions, SystemFacts facts)
    : permissions_(permissions)
    , facts_(std::move(facts))
{
    // Launch-at-login is left at its default here and read only by a later
    // refreshPermissions(true).
    refreshPermissions(false);
}

DiagnosticsStore::ObserverID DiagnosticsStore::addObserver(Observer observer)
{
    // IDs start at 1 and only grow, so a removed ID is never handed out again.
    const auto id = nextObserverID_++;
    observers_.emplace(id, std::move(observer));
    return id;
}

void DiagnosticsStore::removeObserver(ObserverID id)
{
    observers_.erase(id);
}

void DiagnosticsStore::notify(Property property)
{
    // Copy so an observer may remove itself (or others) while being notified.
    const auto observers = observers_;
    for (const auto& [id, observer] : observers) {
        // An observer removed by an earlier callback in this round is skipped. One added during
        // the round is not called until the next notify.
        if (observers_.count(id)) {
            observer(property);
        }
    }
}

std::string InputPaths::heldKey(const std::string& keyName) const
{
    // "Hold Right Ctrl" gives "Right Ctrl". A chosen source with any other detail holds no key and
    // gives empty.
    if (keySourceDetail.starts_with("Hold ")) {
        return keySourceDetail.substr(5);
    }
    if (keySource.empty()) {
        return keyName;
    }
    return {};
}

std::string InputPaths::gesture(const std::string& keyName) const
{
    if (const auto key = heldKey(keyName); !key.empty()) {
        return "hold " + key;
    }
    // Tested only after heldKey comes back empty, so an unchosen source still reads "hold
    // <keyName>".
    if (keySource == kToggleCommand) {
        return "run hushnote --toggle";
    }
    return "press your dictation shortcut";
}

bool DiagnosticsStore::localModelsReady() const
{
    // Clean-up is optional: once its attempt has ended, ready or not, dictation works with the
    // speech model alone (a failed clean-up pastes the raw transcript).
    return whisperSetup_.status == SetupItemStatus::ready
        && (gemmaSetup_.status == SetupItemStatus::ready || gemmaSetup_.status == SetupItemStatus::failed);
}

bool DiagnosticsStore::setupComplete() const
{
    return localModelsReady() && microphone_ == PermissionState::authorized
        && accessibility_ == PermissionState::authorized;
}

void DiagnosticsStore::restartSetup()
{
    // This uses assign rather than assignSetup, so an item left failed can return to pending.
    assign(whisperSetup_, SetupItemState{SetupItemStatus::pending, "Waiting to install Whisper", std::nullopt},
        Property::whisperSetup);
    assign(gemmaSetup_, SetupItemState{SetupItemStatus::pending, "Waiting to install Gemma", std::nullopt},
        Property::gemmaSetup);
}

void DiagnosticsStore::refreshPermissions(bool includeLaunchAtLogin)
{
    setAccessibility(permissions_.isAccessibilityTrusted() ? PermissionState::authorized : PermissionState::denied);
    setMicrophone(permissions_.microphoneAuthorization());
    if (includeLaunchAtLogin) {
        setLaunchAtLogin(permissions_.isLaunchAtLoginEnabled());
    }
}

void DiagnosticsStore::appendToScratchpad(const std::string& text)
{
    // An empty scratchpad takes the text as is, with no leading space.
    setDictationScratchpad(dictationScratchpad_.empty() ? text : dictationScratchpad_ + " " + text);
    ++dictationScratchpadAppendRevision_;
    // The revision is bumped and notified even when the append leaves the text unchanged.
    notify(Property::dictationScratchpadAppendRevision);
}

} // namespace hushnote
