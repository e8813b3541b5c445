#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace hushnote::testing {

// Every entry of a zip archive by name ("dir/" for directories, with empty content), read
// with libarchive. Throws std::runtime_error for an archive that cannot be read.
std::map<std::string, std::string> readZipEntries(const std::filesystem::path& archive);

} // namespace hushnote::testing
