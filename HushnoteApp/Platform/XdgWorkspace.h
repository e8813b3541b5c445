#pragma once

#include "HushnoteApp/Platform/Workspace.h"

#include <chrono>

namespace hushnote {

// Opens addresses with xdg-open, which hands them to the desktop's preferred application.
// xdg-open runs detached (it may wait for the application); nothing is left to reap. Files
// are revealed through the session bus's org.freedesktop.FileManager1 (with dbus-send).
class XdgWorkspace final : public Workspace {
public:
    bool open(const std::string& url) override;
    bool reveal(const std::filesystem::path& file) override;
};

// Composes with xdg-email --attach. xdg-email may start the mail client in the foreground:
// it is given a few seconds to fail, then left to run and reaped when it ends.
class XdgEmailComposer final : public EmailComposer {
public:
    explicit XdgEmailComposer(std::string program = "xdg-email", std::chrono::milliseconds patience = std::chrono::seconds(3))
        : program_(std::move(program)), patience_(patience)
    {
    }
    void compose(const std::string& recipient, const std::string& subject, const std::string& body,
        const std::filesystem::path& attachment) override;

private:
    std::string program_;
    std::chrono::milliseconds patience_;
};

} // namespace hushnote
