#pragma once

#include "HushnoteApp/UpdateInstaller.h"

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace hushnote::testing {

// Fixture releases for the updater: an installed prefix and update archives laid out as
// <prefix>/bin and <prefix>/share/hushnote.
struct UpdateRelease {
    // An installation of `version`: bin/hushnote ("old hushnote"), bin/unrelated-tool,
    // share/hushnote/Info.json and share/hushnote/old-resource.txt.
    static InstallationLayout install(const std::filesystem::path& prefix, const std::string& version);

    // The bytes of an update archive whose Info.json says `version`, holding bin/hushnote
    // ("hushnote <version>", executable), bin/hushnote-transcribe and
    // share/hushnote/help/new-page.html, plus `extra` (relative path -> content).
    static std::string archive(const std::filesystem::path& scratch, const std::string& version,
        const std::map<std::string, std::string>& extra = {});

    // An appcast listing `items`.
    static std::string appcast(const std::vector<AppcastItem>& items);
};

} // namespace hushnote::testing
