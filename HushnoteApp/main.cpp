#include "HushnoteApp/ApplicationPaths.h"
#include "HushnoteApp/HeadlessApplication.h"
#include "HushnoteApp/Platform/ToggleCommandKeySource.h"
#if HUSHNOTE_WITH_DESKTOP
#include "HushnoteApp/UI/DesktopApplication.h"
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

int main(int argc, char** argv)
{
    using namespace hushnote;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            const auto info = readInfoDictionary(ApplicationPaths::resourceDirectory() / "Info.json");
            const auto it = info.find("CFBundleShortVersionString");
            std::printf("Hushnote %s\n", it == info.end() ? "development" : it->second.c_str());
            return 0;
        }
        if (std::strcmp(argv[i], "--headless") == 0) {
            try {
                return runHeadless(ApplicationPaths::appSupportDirectory(), ApplicationPaths::resourceDirectory());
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
        std::fprintf(stderr, "usage: hushnote [--headless | --toggle | --version]\n");
        return 2;
    }
#if HUSHNOTE_WITH_DESKTOP
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') {
        std::fprintf(stderr, "hushnote: no X11 display (DISPLAY is not set); run it in a desktop session, "
                             "or use --headless\n");
        return 1;
    }
    try {
        return ui::runDesktopApplication(argc, argv);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "hushnote: %s\n", error.what());
        return 1;
    }
#else
    std::fprintf(stderr, "hushnote: built without the desktop application; use --headless\n");
    return 2;
#endif
}
