/*
 * Reads and writes the XDG autostart entry that starts this executable at login. status() parses
 * the file's [Desktop Entry] group and classifies it; ensureEnabled() and setEnabled() consult
 * status() and then rewrite the whole file through writeEntry(), with text from desktopEntry().
 * Exec values go through quoteExecArgument() when written and through unescapeString() and
 * execProgram() when read back, so a written path compares equal to executable_.
 */
#include "HushnoteApp/LaunchAtLoginController.h"

#include "Foundation/FileIO.h"

#include <cerrno>
#include <cstdlib>
#include <map>
#include <sstream>
#include <system_error>

namespace hushnote {

namespace {

std::string trim(std::string_view text)
{
    // Strips spaces, tabs and carriage returns only; a blank or whitespace-only input gives an
    // empty string.
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r");
    return std::string(text.substr(first, last - first + 1));
}

// The keys of the [Desktop Entry] group; localised and other groups' keys are not needed.
std::map<std::string, std::string> desktopEntryKeys(const std::string& text)
{
    std::map<std::string, std::string> keys;
    std::istringstream lines(text);
    std::string line;
    bool inEntryGroup = false;
    while (std::getline(lines, line)) {
        const auto trimmed = trim(line);
        // Blank lines and comments are skipped; key lines before any group header belong to no
        // group and are ignored.
        if (trimmed.empty() || trimmed[0] == '#') {
            continue;
        }
        if (trimmed[0] == '[') {
            inEntryGroup = trimmed == "[Desktop Entry]";
            continue;
        }
        const auto equals = trimmed.find('=');
        if (!inEntryGroup || equals == std::string::npos) {
            continue;
        }
        // emplace does not overwrite, so when a key repeats, its first value wins.
        keys.emplace(trim(std::string_view(trimmed).substr(0, equals)),
            trim(std::string_view(trimmed).substr(equals + 1)));
    }
    return keys;
}

// Exec is a desktop-entry string (\\ \s \n \t \r escapes) holding a quoted argument whose
// quotes escape " ` $ and \, and in which a literal % is written %%.
std::string quoteExecArgument(const std::string& argument)
{
    // Quoting comes first, then escaping: for /opt/a b$ the quoted form is "/opt/a b\$", and
    // escaping its backslash stores "/opt/a b\\$"; 50% becomes "50%%".
    std::string quoted = "\"";
    for (const char c : argument) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') {
            quoted += '\\';
        }
        if (c == '%') {
            quoted += '%';
        }
        quoted += c;
    }
    quoted += '"';
    std::string escaped;
    for (const char c : quoted) {
        switch (c) {
        case '\\': escaped += "\\\\"; break;
        case '\n': escaped += "\\n"; break;
        case '\t': escaped += "\\t"; break;
        case '\r': escaped += "\\r"; break;
        default: escaped += c;
        }
    }
    return escaped;
}

std::string unescapeString(std::string_view value)
{
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        // A lone trailing backslash is copied as it is.
        if (value[i] != '\\' || i + 1 == value.size()) {
            out += value[i];
            continue;
        }
        switch (value[++i]) {
        case 's': out += ' '; break;
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case '\\': out += '\\'; break;
        // Unknown escapes stay intact with their backslash, so the quoting backslashes inside Exec
        // survive for execProgram().
        default:
            out += '\\';
            out += value[i];
        }
    }
    return out;
}

bool isFalse(const std::map<std::string, std::string>& keys, const std::string& key)
{
    const auto it = keys.find(key);
    // Only the exact lowercase value counts; "False" or "0" is neither true nor false here.
    return it != keys.end() && it->second == "false";
}

bool isTrue(const std::map<std::string, std::string>& keys, const std::string& key)
{
    const auto it = keys.find(key);
    return it != keys.end() && it->second == "true";
}

} // namespace

std::string_view toString(LoginItemStatus status)
{
    switch (status) {
    case LoginItemStatus::notRegistered: return "notRegistered";
    case LoginItemStatus::enabled: return "enabled";
    case LoginItemStatus::requiresApproval: return "requiresApproval";
    case LoginItemStatus::notFound: return "notFound";
    }
    // Reached only for a value outside the enumerators.
    return "notFound";
}

LaunchAtLoginController::LaunchAtLoginController(std::filesystem::path autostartDirectory, std::filesystem::path executable)
    : entryFile_(std::move(autostartDirectory) / "hushnote.desktop")
    , executable_(std::move(executable))
{
}

LaunchAtLoginController LaunchAtLoginController::forCurrentUser()
{
    std::filesystem::path configHome;
    // A relative XDG_CONFIG_HOME is ignored; without HOME, or with an empty one, the directory
    // becomes /.config.
    if (const char* value = std::getenv("XDG_CONFIG_HOME"); value != nullptr && *value == '/') {
        configHome = value;
    } else {
        const char* home = std::getenv("HOME");
        configHome = std::filesystem::path(home != nullptr && *home != '\0' ? home : "/") / ".config";
    }
    std::error_code error;
    auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    // When the running executable cannot be resolved, the bare name hushnote is used, and status()
    // then matches only an Exec of that name.
    return LaunchAtLoginController(configHome / "autostart", error ? std::filesystem::path("hushnote") : executable);
}

std::string LaunchAtLoginController::execProgram(std::string_view execValue)
{
    const auto value = unescapeString(execValue);
    std::string program;
    std::size_t i = 0;
    // A quoted program ends at the next unescaped quote, and the backslash before an escaped
    // character is dropped: "/opt/a b\\$" --x unescapes to "/opt/a b\$" --x and yields /opt/a b$.
    if (!value.empty() && value[0] == '"') {
        for (i = 1; i < value.size() && value[i] != '"'; ++i) {
            if (value[i] == '\\' && i + 1 < value.size()) {
                ++i;
            }
            program += value[i];
        }
        // Without a closing quote the value is malformed and no program is returned.
        if (i == value.size()) {
            return {};
        }
    } else {
        // Unquoted, the program runs up to the first space or tab, or takes the whole value when
        // there is none.
        const auto end = value.find_first_of(" \t");
        program = value.substr(0, end);
    }
    std::string unpercented;
    for (std::size_t j = 0; j < program.size(); ++j) {
        unpercented += program[j];
        // Each %% collapses to one %, undoing quoteExecArgument().
        if (program[j] == '%' && j + 1 < program.size() && program[j + 1] == '%') {
            ++j;
        }
    }
    return unpercented;
}

std::string LaunchAtLoginController::desktopEntry(const std::filesystem::path& executable, bool switchedOn)
{
    std::string entry = "[Desktop Entry]\n"
                        "Type=Application\n"
                        "Name=Hushnote\n"
                        "Comment=Hold a key to dictate into any application\n"
                        "Exec="
        + quoteExecArgument(executable.string())
        + "\n"
          "Terminal=false\n";
    // Hidden=true is the freedesktop way to switch an autostart entry off; GNOME also reads
    // its own key.
    entry += switchedOn ? "X-GNOME-Autostart-enabled=true\n" : "Hidden=true\nX-GNOME-Autostart-enabled=false\n";
    return entry;
}

LoginItemStatus LaunchAtLoginController::status() const
{
    const auto text = readWholeFile(entryFile_);
    if (!text) {
        return LoginItemStatus::notRegistered;
    }
    const auto keys = desktopEntryKeys(*text);
    // Switched-off is checked before Exec, so an entry that is off counts as awaiting approval
    // whatever program it runs.
    if (isTrue(keys, "Hidden") || isFalse(keys, "X-GNOME-Autostart-enabled")) {
        return LoginItemStatus::requiresApproval;
    }
    const auto exec = keys.find("Exec");
    // A missing Exec, or one for another executable, reads as not registered, so ensureEnabled()
    // rewrites the entry for this one.
    if (exec == keys.end() || execProgram(exec->second) != executable_.string()) {
        return LoginItemStatus::notRegistered;
    }
    return LoginItemStatus::enabled;
}

void LaunchAtLoginController::writeEntry(bool switchedOn)
{
    std::filesystem::create_directories(entryFile_.parent_path());
    // errno is cleared so that a failed write which sets none reports EIO rather than a stale
    // code.
    errno = 0;
    if (!writeFileAtomically(entryFile_, desktopEntry(executable_, switchedOn))) {
        throw std::filesystem::filesystem_error("cannot write the autostart entry", entryFile_,
            std::error_code(errno != 0 ? errno : EIO, std::generic_category()));
    }
    // Owner read and write, read for group and others, applied to the file just written.
    std::filesystem::permissions(entryFile_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write
            | std::filesystem::perms::group_read | std::filesystem::perms::others_read);
}

void LaunchAtLoginController::ensureEnabled()
{
    const auto current = status();
    if (current == LoginItemStatus::enabled || current == LoginItemStatus::requiresApproval) {
        return;
    }
    writeEntry(true);
}

void LaunchAtLoginController::setEnabled(bool enabled)
{
    const auto current = status();
    if (enabled) {
        if (current != LoginItemStatus::enabled) {
            writeEntry(true);
        }
        return;
    }
    // Deleting the entry would only last until the next start, which registers a missing
    // entry again: a switched-off entry stays as the record of the user's choice.
    if (current != LoginItemStatus::requiresApproval) {
        // This also writes a switched-off entry when no file exists, so notRegistered turns into
        // requiresApproval.
        writeEntry(false);
    }
}

} // namespace hushnote
