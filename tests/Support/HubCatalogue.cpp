/*
 * Writes a small Whisper checkpoint into a temporary directory, keeps the bytes of four of its
 * files, and writes a JSON catalogue that lists them with their sizes. serve then registers those
 * bytes on the fake hub; until it is called, the hub has no routes. totalBytes sums the kept
 * bodies.
 */
#include "tests/Support/HubCatalogue.h"

#include "tests/Support/WhisperCheckpoint.h"

#include <nlohmann/json.hpp>

namespace hushnote::testing {

HubCatalogue::HubCatalogue()
{
    WhisperCheckpointLayout layout;
    layout.dModel = 32;
    layout.encoderLayers = 1;
    layout.decoderLayers = 1;
    layout.heads = 2;
    layout.ffnDim = 64;
    layout.alignmentHeads = {{0, 1}};
    writeWhisperCheckpoint(directory_.path() / "checkpoint", layout);
    nlohmann::json files = nlohmann::json::array();
    for (const char* name : {"config.json", "generation_config.json", "tokenizer.json", "model.safetensors"}) {
        bodies_[name] = readFile(directory_.path() / "checkpoint" / name);
        // Only model.safetensors is flagged as LFS, the same rule serve applies, so the catalogue
        // and the hub's headers agree.
        files.push_back({{"path", name}, {"size", bodies_[name].size()}, {"lfs", std::string(name) == "model.safetensors"}});
    }
    // Sizes in the catalogue come from bodies_, so they match what is served unless change edits a
    // body.
    const nlohmann::json catalogue = {{"defaultModel", "test"},
        {"models", {{{"name", "test"}, {"id", "openai_whisper-test"}, {"repository", kRepository}, {"revision", kRevision},
                       {"multilingual", true}, {"parameters", 60000}, {"files", files}}}}};
    writeFile(catalogueFile(), catalogue.dump());
}

void HubCatalogue::serve(const std::function<void(const std::string&, HubFile&)>& change)
{
    for (const auto& [name, body] : bodies_) {
        HubFile file;
        file.body = body;
        file.lfs = name == "model.safetensors";
        // change can alter any field, for example setting status 404 for one name. An empty
        // function serves every file unchanged.
        if (change) {
            change(name, file);
        }
        hub_.add(name, std::move(file));
    }
}

std::int64_t HubCatalogue::totalBytes() const
{
    std::int64_t total = 0;
    // Sums the bodies as read, not as change may have edited them.
    for (const auto& [name, body] : bodies_) {
        total += static_cast<std::int64_t>(body.size());
    }
    return total;
}

} // namespace hushnote::testing
