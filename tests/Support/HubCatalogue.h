#pragma once

#include "tests/Support/FakeHub.h"
#include "tests/Support/TemporaryDirectory.h"

#include <filesystem>
#include <functional>
#include <map>
#include <string>

namespace hushnote::testing {

// A small random Whisper checkpoint on a fake hub, and a catalogue file whose only (and
// default) model, "test" (folder "openai_whisper-test"), is that checkpoint.
class HubCatalogue {
public:
    static constexpr const char* kRepository = "openai/whisper-test";
    static constexpr const char* kRevision = "89abcdef0123456789abcdef0123456789abcdef";

    HubCatalogue();

    // Serves every file, each first passed through `change` when given.
    void serve(const std::function<void(const std::string& name, HubFile& file)>& change = {});

    // The value for HUSHNOTE_MODEL_CATALOG.
    std::filesystem::path catalogueFile() const { return directory_.path() / "models.json"; }
    FakeHub& hub() { return hub_; }
    const std::map<std::string, std::string>& bodies() const { return bodies_; }
    std::int64_t totalBytes() const;

private:
    TemporaryDirectory directory_;
    std::map<std::string, std::string> bodies_;
    FakeHub hub_{kRepository, kRevision};
};

} // namespace hushnote::testing
