/*
 * Checks how ManagedOllamaConfiguration derives the server's home directory, base URL and child
 * environment, and that random ports stay in a fixed window clear of the system's ephemeral range.
 */
#include "HushnoteCore/ManagedOllamaConfiguration.h"

#include <gtest/gtest.h>

#include <set>

namespace hushnote {
namespace {

TEST(ManagedOllamaConfiguration, HomeDefaultsBesideTheModelStoreAndShapesTheEnvironment)
{
    // Without an explicit home, the home is the model store's path with -home appended, ignoring a
    // trailing slash on the store. Equality compares the resolved values, so nullopt equals the
    // explicit default.
    const ManagedOllamaConfiguration configuration("/opt/ollama", "/x/models/ollama", std::nullopt, 20123);
    EXPECT_EQ(configuration.homeDirectory, "/x/models/ollama-home");
    EXPECT_EQ(configuration.baseURL(), "http://127.0.0.1:20123");
    EXPECT_EQ(ManagedOllamaConfiguration("/opt/ollama", "/x/models/ollama/", std::nullopt, 1).homeDirectory,
        "/x/models/ollama-home");
    EXPECT_EQ(ManagedOllamaConfiguration("/opt/ollama", "/x/models/ollama", "/h", 1).homeDirectory, "/h");
    EXPECT_EQ(configuration, ManagedOllamaConfiguration("/opt/ollama", "/x/models/ollama", "/x/models/ollama-home", 20123));
    EXPECT_FALSE(configuration == ManagedOllamaConfiguration("/opt/ollama", "/x/models/ollama", std::nullopt, 20124));

    // PATH, the temp variables and __CF_USER_TEXT_ENCODING pass through, while LANG and the proxy
    // are dropped. HOME, the XDG directories and the OLLAMA_ variables take values from the
    // configuration, whatever was given.
    const std::map<std::string, std::string> given{{"PATH", "/usr/bin:/bin"}, {"LANG", "de_DE.UTF-8"},
        {"OLLAMA_HOST", "0.0.0.0:11434"}, {"TMPDIR", "/tmp/t"}, {"TMP", "/tmp/a"}, {"TEMP", "/tmp/b"},
        {"__CF_USER_TEXT_ENCODING", "0x1F5:0:0"}, {"HOME", "/root"}, {"http_proxy", "http://proxy:3128"},
        {"OLLAMA_MODELS", "/elsewhere"}, {"XDG_CACHE_HOME", "/root/.cache"}};
    const std::map<std::string, std::string> expected{{"PATH", "/usr/bin:/bin"}, {"TMPDIR", "/tmp/t"},
        {"TMP", "/tmp/a"}, {"TEMP", "/tmp/b"}, {"__CF_USER_TEXT_ENCODING", "0x1F5:0:0"},
        {"HOME", "/x/models/ollama-home"}, {"XDG_CACHE_HOME", "/x/models/ollama-home/cache"},
        {"XDG_CONFIG_HOME", "/x/models/ollama-home/config"}, {"XDG_DATA_HOME", "/x/models/ollama-home/data"},
        {"OLLAMA_HOST", "127.0.0.1:20123"}, {"OLLAMA_MODELS", "/x/models/ollama"}, {"OLLAMA_NO_CLOUD", "true"},
        {"OLLAMA_NOHISTORY", "true"}};
    EXPECT_EQ(configuration.environment(given), expected);
    EXPECT_EQ(configuration.environment({}).count("PATH"), 0u);
}

TEST(ManagedOllamaConfiguration, RandomPortsStayInTheirRangeOutsideTheEphemeralPorts)
{
    const auto [low, high] = ManagedOllamaConfiguration::ephemeralPortRange();
    std::set<int> seen;
    for (int i = 0; i < 2000; ++i) {
        const int port = ManagedOllamaConfiguration::randomPort();
        ASSERT_GE(port, 20000);
        ASSERT_LE(port, 49999);
        // When the ephemeral range covers the whole window there is no port left to exclude, so
        // the check only runs when it leaves room; the 2000 draws must also give more than 1000
        // distinct ports.
        if (low > 20000 || high < 49999) {
            ASSERT_TRUE(port < low || port > high) << port;
        }
        seen.insert(port);
    }
    EXPECT_GT(seen.size(), 1000u);
}

} // namespace
} // namespace hushnote
