/*
 * Checks the updater on real files: build numbers compare part by part, newestUpdate picks the
 * highest version above the installed one, and UpdateInstaller::install downloads an item from a
 * local AssetServer, verifies it against a SigningKey's public key and replaces a version 10
 * installation under a temporary prefix. The fixture publishes archives built by UpdateRelease and
 * signed with its key. Every failing case must throw an UpdaterError of the expected kind while
 * leaving the installed tree and the session's private temporary directory unchanged.
 */
#include "HushnoteApp/UpdateInstaller.h"
#include "HushnoteApp/UpdaterError.h"
#include "tests/Support/AssetServer.h"
#include "tests/Support/SigningKey.h"
#include "tests/Support/TemporaryDirectory.h"
#include "tests/Support/TreeListing.h"
#include "tests/Support/UpdateRelease.h"

#include <gtest/gtest.h>

#include <functional>

namespace hushnote {
namespace {

namespace fs = std::filesystem;
using testing::UpdateRelease;
using Kind = UpdaterError::Kind;

TEST(UpdateVersions, BuildNumbersCompareNumericallyAndOnlyNewerItemsCount)
{
    // Each row is a, b and the expected sign; parts compare as numbers, so "10" beats "9" and
    // "1.10" beats "1.9", while "2" equals "2.0" and "007" equals "7". Each pair is checked both
    // ways, so the two directions must give opposite signs.
    const std::vector<std::tuple<std::string, std::string, int>> rows{
        {"10", "9", 1}, {"1.10", "1.9", 1}, {"2", "2.0", 0}, {"007", "7", 0}, {"1.2.3", "1.2.4", -1}, {"3", "12", -1}};
    for (const auto& [a, b, order] : rows) {
        EXPECT_EQ(compareVersions(a, b), order) << a << " vs " << b;
        EXPECT_EQ(compareVersions(b, a), -order) << b << " vs " << a;
    }
    // The second field is the version newestUpdate compares and the fourth the archive URL that
    // identifies the winner; the list is unsorted, so the choice cannot rest on order.
    const std::vector<AppcastItem> items{{"", "11", "1.11", "a", 0, "s"}, {"", "13", "1.13", "b", 0, "s"},
        {"", "12", "1.12", "c", 0, "s"}, {"", "beta", "beta", "d", 0, "s"}};
    // Above installed version 12 only "13" is newer, so its URL "b" wins.
    EXPECT_EQ(newestUpdate(items, "12")->archiveURL, "b");
    // At 13 nothing is newer; "beta" does not count as an update.
    EXPECT_FALSE(newestUpdate(items, "13"));
    // A development build is never replaced.
    EXPECT_FALSE(newestUpdate(items, "local"));
}

class UpdateInstallerTest : public ::testing::Test {
public:
    // Every test starts from a fresh version 10 installation under directory/prefix and a session
    // whose temporary directory already exists.
    UpdateInstallerTest() : layout(UpdateRelease::install(directory.path() / "prefix", "10"))
    {
        session.temporaryDirectory = directory.path() / "tmp";
        fs::create_directories(session.temporaryDirectory);
    }

    // Serves the bytes at /hushnote-<version>.zip and describes them as a feed would: short
    // version "1.<version>", the exact byte count and the fixture key's signature over exactly
    // these bytes.
    AppcastItem publish(const std::string& bytes, const std::string& version = "11")
    {
        server.serve("/hushnote-" + version + ".zip", bytes);
        return AppcastItem{"Hushnote", version, "1." + version, server.url("/hushnote-" + version + ".zip"),
            static_cast<std::int64_t>(bytes.size()), key.sign(bytes)};
    }

    testing::TemporaryDirectory directory;
    InstallationLayout layout;
    ModelDownloadSession session;
    testing::AssetServer server;
    testing::SigningKey key;
};

TEST_F(UpdateInstallerTest, ASignedNewerArchiveReplacesTheProgramsAndResources)
{
    const auto item = publish(UpdateRelease::archive(directory.path(), "11"));
    UpdateInstaller::install(item, key.publicKeyBase64(), "10", layout, session);

    // The expected map is the whole listing, so any leftover or extra entry fails; file entries
    // read as decimal mode (493 is 0755, 420 is 0644) and content.
    const auto installed = testing::treeListing(directory.path() / "prefix");
    // bin/unrelated-tool is not part of the release and must survive; Info.json is taken from the
    // listing itself because only its version key is checked below.
    const std::map<std::string, std::string> expected{
        {"bin", "dir"},
        {"bin/hushnote", "file 493 hushnote 11"},
        {"bin/hushnote-transcribe", "file 493 transcribe 11"},
        {"bin/unrelated-tool", "file 493 not ours"},
        {"share", "dir"},
        {"share/hushnote", "dir"},
        {"share/hushnote/Info.json", installed.at("share/hushnote/Info.json")},
        {"share/hushnote/help", "dir"},
        {"share/hushnote/help/new-page.html", "file 420 <p>new</p>"},
    };
    EXPECT_EQ(installed, expected);
    EXPECT_NE(installed.at("share/hushnote/Info.json").find("\"CFBundleVersion\": \"11\""), std::string::npos);
    // Nothing of the download or the unpacked copy stays behind.
    EXPECT_TRUE(fs::is_empty(AssetTransfer::privateTemporaryDirectory(session)));
}

TEST_F(UpdateInstallerTest, AnythingUntrustedOrOlderInstallsNothing)
{
    // Each case builds its item through the fixture and names the public key install receives and
    // the error kind it must throw.
    struct Case {
        const char* name;
        std::function<AppcastItem(UpdateInstallerTest&)> make;
        std::string publicKey;
        Kind expected;
    };
    testing::SigningKey otherKey;
    const std::vector<Case> cases{
        {"signed by another key",
            [&](UpdateInstallerTest& t) {
                const auto bytes = UpdateRelease::archive(t.directory.path(), "11");
                auto item = t.publish(bytes);
                // Same bytes, but the signature comes from a different key.
                item.edSignature = otherKey.sign(bytes);
                return item;
            },
            key.publicKeyBase64(), Kind::signatureInvalid},
        {"feed key is malformed",
            [](UpdateInstallerTest& t) { return t.publish(UpdateRelease::archive(t.directory.path(), "11")); },
            "bm90IGEga2V5", Kind::signatureInvalid},
        {"feed key is not the signer's",
            [](UpdateInstallerTest& t) { return t.publish(UpdateRelease::archive(t.directory.path(), "11")); },
            otherKey.publicKeyBase64(), Kind::signatureInvalid},
        {"transfer cut short",
            [](UpdateInstallerTest& t) {
                const auto bytes = UpdateRelease::archive(t.directory.path(), "11");
                auto item = t.publish(bytes);
                // Re-serves the route with only the first half of the bytes and the full size as
                // third argument, so the transfer ends early.
                t.server.serveCut("/hushnote-11.zip", bytes.substr(0, bytes.size() / 2), bytes.size());
                return item;
            },
            key.publicKeyBase64(), Kind::downloadFailed},
        {"truncated archive, signed as it is",
            [](UpdateInstallerTest& t) {
                const auto bytes = UpdateRelease::archive(t.directory.path(), "11");
                // The signature is made over the truncated bytes, so it verifies and the damage
                // has to be found when the archive is opened.
                return t.publish(bytes.substr(0, bytes.size() / 2));
            },
            key.publicKeyBase64(), Kind::archiveInvalid},
        {"feed claims 11, archive holds 9",
            [](UpdateInstallerTest& t) {
                // The archive holds version 9 while the item claims 11; install must go by the
                // archive's own version and refuse.
                auto item = t.publish(UpdateRelease::archive(t.directory.path(), "9"));
                item.version = "11";
                return item;
            },
            key.publicKeyBase64(), Kind::archiveInvalid},
        {"downgrade offered", [](UpdateInstallerTest& t) { return t.publish(UpdateRelease::archive(t.directory.path(), "9"), "9"); },
            key.publicKeyBase64(), Kind::versionNotNewer},
        {"same version", [](UpdateInstallerTest& t) { return t.publish(UpdateRelease::archive(t.directory.path(), "10"), "10"); },
            key.publicKeyBase64(), Kind::versionNotNewer},
        {"a library beside bin and share",
            [](UpdateInstallerTest& t) {
                // An entry under lib lies outside bin and share; the next case's bin/ls is not one
                // of the release's programs. Either makes the archive invalid.
                return t.publish(UpdateRelease::archive(t.directory.path(), "11", {{"lib/libevil.so", "ELF"}}));
            },
            key.publicKeyBase64(), Kind::archiveInvalid},
        {"someone else's program in bin",
            [](UpdateInstallerTest& t) { return t.publish(UpdateRelease::archive(t.directory.path(), "11", {{"bin/ls", "x"}})); },
            key.publicKeyBase64(), Kind::archiveInvalid},
    };
    // Taken once: every case must leave the prefix exactly as it was and the temporary directory
    // empty, so no case can leave part of an install for the next one.
    const auto before = testing::treeListing(directory.path() / "prefix");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto item = c.make(*this);
        try {
            UpdateInstaller::install(item, c.publicKey, "10", layout, session);
            ADD_FAILURE() << "installed";
        } catch (const UpdaterError& error) {
            EXPECT_EQ(error.kind(), c.expected) << error.description();
        }
        EXPECT_EQ(testing::treeListing(directory.path() / "prefix"), before);
        EXPECT_TRUE(fs::is_empty(AssetTransfer::privateTemporaryDirectory(session)));
    }
}

// Without a length the download has no bound: such an item is refused before anything is
// fetched.
TEST_F(UpdateInstallerTest, AnItemWithoutAPositiveLengthIsRefusedUnfetched)
{
    // Zero and negative lengths are refused alike; the archive is published each time, yet the
    // server must see no request for it at all.
    const auto bytes = UpdateRelease::archive(directory.path(), "11");
    for (const std::int64_t length : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{-4096}}) {
        SCOPED_TRACE(length);
        auto item = publish(bytes);
        item.length = length;
        try {
            UpdateInstaller::install(item, key.publicKeyBase64(), "10", layout, session);
            ADD_FAILURE() << "installed";
        } catch (const UpdaterError& error) {
            EXPECT_EQ(error.kind(), Kind::downloadFailed);
        }
    }
    EXPECT_EQ(server.requests("/hushnote-11.zip"), 0);
    EXPECT_EQ(testing::readFile(layout.executableDirectory / "hushnote"), "old hushnote");
}

TEST_F(UpdateInstallerTest, AnInstallationThisUserCannotWriteIsReportedAsSuch)
{
    // sysfs refuses new files even to root, which chmod cannot arrange for the tests.
    std::error_code error;
    // If a new directory in /sys can be created here, the probe is removed and the test skipped,
    // as no unwritable target is available.
    if (fs::create_directory("/sys/hushnote-probe", error)) {
        fs::remove("/sys/hushnote-probe");
        GTEST_SKIP() << "/sys accepts new entries here";
    }
    const auto item = publish(UpdateRelease::archive(directory.path(), "11"));
    // Same resource directory, but the layout's first directory is /sys.
    const InstallationLayout readOnly{"/sys", layout.resourceDirectory};
    try {
        UpdateInstaller::install(item, key.publicKeyBase64(), "10", readOnly, session);
        ADD_FAILURE() << "installed";
    } catch (const UpdaterError& failure) {
        EXPECT_EQ(failure.kind(), Kind::installationNotWritable);
        // The reported code must be one of those installationErrorCodes lists.
        EXPECT_TRUE(UpdaterError::installationErrorCodes().contains(failure.code()));
    }
    EXPECT_EQ(testing::readFile(layout.executableDirectory / "hushnote"), "old hushnote");
}

TEST(UpdaterError, CasesCodesAndTexts)
{
    // Rows follow the Kind order; each error's code is its row index, from 0 for feedUnavailable
    // to 7 for installationFailed.
    const std::vector<std::pair<Kind, std::string>> rows{
        {Kind::feedUnavailable, "The update feed could not be loaded"},
        {Kind::feedInvalid, "The update feed could not be read"},
        {Kind::downloadFailed, "The update could not be downloaded"},
        {Kind::signatureInvalid, "The update is not signed by Hushnote"},
        {Kind::archiveInvalid, "The update archive is damaged"},
        {Kind::versionNotNewer, "The update is not newer than the installed version"},
        {Kind::installationNotWritable, "The updater cannot replace the application where it is installed"},
        {Kind::installationFailed, "The update could not be installed"},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const UpdaterError error(rows[i].first);
        EXPECT_EQ(error.code(), static_cast<int>(i));
        EXPECT_EQ(error.description(), rows[i].second);
        EXPECT_EQ(error.typeName(), "HushnoteApp.UpdaterError");
    }
    // Only installationNotWritable, code 6, counts as an installation error.
    EXPECT_EQ(UpdaterError::installationErrorCodes(), std::set<int>{6});
}

} // namespace
} // namespace hushnote
