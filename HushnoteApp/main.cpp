/*
 * Program entry point. It reads the first argument to choose a mode: print the version, run
 * headless, send a toggle to a running instance, or, with no argument, start the desktop window.
 * The headless and desktop modes first claim the single-instance lock through claimInstance. When
 * another instance is already running, this start ends with the exit status that claimInstance
 * returns. Exit status 2 means bad usage or a build without the desktop application, and 1 means a
 * runtime failure.
 */
#include "HushnoteApp/ApplicationPaths.h"
#include "HushnoteApp/HeadlessApplication.h"
#include "HushnoteApp/Platform/SingleInstance.h"
#include "HushnoteApp/Platform/ToggleCommandKeySource.h"
#if HUSHNOTE_WITH_DESKTOP
#include "HushnoteApp/UI/DesktopApplication.h"
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <variant>

namespace {

// One Hushnote per session: the lock when this start is the first, or the exit status of a
// later start, which asks the running one to show its window and ends.
std::variant<std::shared_ptr<hushnote::SingleInstance>, int> claimInstance()
{
    using hushnote::SingleInstance;
    auto claim = SingleInstance::claim();
    switch (claim.outcome) {
    // The shared_ptr keeps the lock held for as long as the running application keeps its copy.
    case SingleInstance::Outcome::first: return std::shared_ptr<SingleInstance>(std::move(claim.instance));
    case SingleInstance::Outcome::anotherRuns:
        // A second start exits 0 if the first instance acknowledged the request to show its
        // window, and 1 if it did not answer.
        if (SingleInstance::activateRunning()) {
            std::fprintf(stderr, "hushnote: Hushnote is already running; asked it to show its window\n");
            return 0;
        }
        std::fprintf(stderr, "hushnote: Hushnote is already running but did not answer\n");
        return 1;
    case SingleInstance::Outcome::unavailable: break;
    }
    std::fprintf(stderr, "hushnote: cannot take the instance lock in %s; running without it\n",
        SingleInstance::Paths::current().lockFile.parent_path().c_str());
    // When no lock can be taken, an empty pointer lets the application run anyway, with no
    // single-instance protection.
    return std::shared_ptr<SingleInstance>();
}

} // namespace

int main(int argc, char** argv)
{
    using namespace hushnote;
    // Every branch of this loop returns, so only argv[1] decides the mode, and any unknown
    // argument gets the usage message.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            const auto info = readInfoDictionary(ApplicationPaths::resourceDirectory() / "Info.json");
            const auto it = info.find("CFBundleShortVersionString");
            // If Info.json has no short version key, the output is "Hushnote development".
            std::printf("Hushnote %s\n", it == info.end() ? "development" : it->second.c_str());
            return 0;
        }
        if (std::strcmp(argv[i], "--headless") == 0) {
            // The lock is claimed before any work starts, so a second headless start stops here.
            auto instance = claimInstance();
            if (const int* status = std::get_if<int>(&instance)) {
                return *status;
            }
            try {
                // Exceptions thrown while running headless are printed as one stderr line and turn
                // into exit status 1.
                return runHeadless(ApplicationPaths::appSupportDirectory(), ApplicationPaths::resourceDirectory(),
                    std::get<0>(std::move(instance)));
            } catch (const std::exception& error) {
                std::fprintf(stderr, "hushnote: %s\n", error.what());
                return 1;
            }
        }
        if (std::strcmp(argv[i], "--toggle") == 0) {
            // For a desktop shortcut: starts a dictation in the running instance, or ends it.
            switch (ToggleCommandKeySource::send()) {
            case ToggleCommandKeySource::SendResult::delivered: return 0;
            case ToggleCommandKeySource::SendResult::noInstance:
                std::fprintf(stderr, "hushnote: Hushnote is not running, so there is no dictation to toggle\n");
                return 1;
            case ToggleCommandKeySource::SendResult::failed:
                std::fprintf(stderr, "hushnote: the running Hushnote did not answer the toggle command\n");
                return 1;
            }
        }
        // Also reached if send() returns a value that no case above handles.
        std::fprintf(stderr, "usage: hushnote [--headless | --toggle | --version]\n");
        return 2;
    }
#if HUSHNOTE_WITH_DESKTOP
    const char* display = std::getenv("DISPLAY");
    // This is checked before claiming the lock, so a start without a display neither holds the
    // lock nor signals a running instance.
    if (display == nullptr || *display == '\0') {
        std::fprintf(stderr, "hushnote: no X11 display (DISPLAY is not set); run it in a desktop session, "
                             "or use --headless\n");
        return 1;
    }
    auto instance = claimInstance();
    if (const int* status = std::get_if<int>(&instance)) {
        return *status;
    }
    try {
        return ui::runDesktopApplication(argc, argv, std::get<0>(std::move(instance)));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "hushnote: %s\n", error.what());
        return 1;
    }
#else
    std::fprintf(stderr, "hushnote: built without the desktop application; use --headless\n");
    return 2;
#endif
}
