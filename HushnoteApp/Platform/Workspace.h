#pragma once

#include <filesystem>
#include <string>

namespace hushnote {

// The desktop's handlers for addresses and files.
class Workspace {
public:
    virtual ~Workspace() = default;
    // Opens `url` (a web address or a file:// address) with the user's preferred application.
    // Does not wait for it; returns false when no opener could be started.
    virtual bool open(const std::string& url) = 0;
    // Shows `file` selected in a file manager window; where none can select it, opens the
    // folder that holds it. False when neither could be started.
    virtual bool reveal(const std::filesystem::path& file);

    // The file:// address of `path`, percent-encoded.
    static std::string fileURL(const std::filesystem::path& path);
};

// Composes an e-mail in the user's mail client.
class EmailComposer {
public:
    virtual ~EmailComposer() = default;
    // Opens a new message with `attachment` attached. Throws SupportEmailError:
    // emailServiceUnavailable when no mail client is configured, attachmentUnsupported when
    // the client refused the message. Blocks for at most a few seconds.
    virtual void compose(const std::string& recipient, const std::string& subject, const std::string& body,
        const std::filesystem::path& attachment) = 0;
};

} // namespace hushnote
