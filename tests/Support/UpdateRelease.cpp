/*
 * Builds fixture files for updater tests. install lays out a fake installed prefix, and archive
 * builds a release tree in a uniquely named scratch directory, zips it and returns the zip's bytes
 * with the scratch copies removed. appcast renders a list of items into an RSS appcast document.
 */
#include "tests/Support/UpdateRelease.h"

#include "Foundation/Uuid.h"
#include "HushnoteCore/DirectoryArchiver.h"
#include "tests/Support/TemporaryDirectory.h"

#include <sys/stat.h>

namespace hushnote::testing {

namespace fs = std::filesystem;

namespace {

// Parent directories are created as needed, and the mode is applied after writing.
void put(const fs::path& file, const std::string& content, mode_t mode = 0644)
{
    fs::create_directories(file.parent_path());
    writeFile(file, content);
    ::chmod(file.c_str(), mode);
}

// The display version gets a "1." prefix, while the build version is the string as given. For
// example, "7" yields a short version of "1.7" and a build version of "7".
std::string info(const std::string& version)
{
    return R"({"CFBundleName": "Hushnote", "CFBundleShortVersionString": "1.)" + version + R"(", "CFBundleVersion": ")"
        + version + R"("})";
}

} // namespace

InstallationLayout UpdateRelease::install(const fs::path& prefix, const std::string& version)
{
    put(prefix / "bin" / "hushnote", "old hushnote", 0755);
    // This file belongs to no release archive, so an installation holds something that no update
    // supplies.
    put(prefix / "bin" / "unrelated-tool", "not ours", 0755);
    put(prefix / "share" / "hushnote" / "Info.json", info(version));
    put(prefix / "share" / "hushnote" / "old-resource.txt", "old");
    return InstallationLayout{prefix / "bin", prefix / "share" / "hushnote"};
}

std::string UpdateRelease::archive(
    const fs::path& scratch, const std::string& version, const std::map<std::string, std::string>& extra)
{
    // Both the tree and the zip carry fresh UUIDs, so several archives can be built in one scratch
    // directory without clashing.
    const auto tree = scratch / ("release-" + makeUuidString());
    put(tree / "bin" / "hushnote", "hushnote " + version, 0755);
    put(tree / "bin" / "hushnote-transcribe", "transcribe " + version, 0755);
    put(tree / "share" / "hushnote" / "Info.json", info(version));
    put(tree / "share" / "hushnote" / "help" / "new-page.html", "<p>new</p>");
    // `extra` entries are written after the standard files, so a key such as "bin/hushnote"
    // replaces their content. They use the default 0644 mode.
    for (const auto& [path, content] : extra) {
        put(tree / path, content);
    }
    const auto zip = scratch / ("release-" + makeUuidString() + ".zip");
    DirectoryArchiver::writeZip(tree, zip);
    // The zip is read into memory before the tree and zip are deleted, leaving scratch as it was.
    auto bytes = readFile(zip);
    fs::remove_all(tree);
    fs::remove(zip);
    return bytes;
}

std::string UpdateRelease::appcast(const std::vector<AppcastItem>& items)
{
    std::string xml = R"(<?xml version="1.0" encoding="utf-8"?>
<rss version="2.0" xmlns:sparkle="http://www.andymatuschak.org/xml-namespaces/sparkle">
<channel><title>Hushnote</title>
)";
    for (const auto& item : items) {
        // Each item becomes one item line whose enclosure carries the archive URL, its length in
        // decimal, and the signature. The field values go in as given.
        xml += "<item><title>" + item.title + "</title><sparkle:version>" + item.version
            + "</sparkle:version><sparkle:shortVersionString>" + item.displayVersionString
            + "</sparkle:shortVersionString><enclosure url=\"" + item.archiveURL + "\" length=\""
            + std::to_string(item.length) + "\" type=\"application/zip\" sparkle:edSignature=\"" + item.edSignature
            + "\"/></item>\n";
    }
    return xml + "</channel></rss>\n";
}

} // namespace hushnote::testing
