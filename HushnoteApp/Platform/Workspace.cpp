#include "HushnoteApp/Platform/Workspace.h"

#include <cctype>
#include <cstdio>

namespace hushnote {

bool Workspace::reveal(const std::filesystem::path& file)
{
    return open(fileURL(file.parent_path()));
}

std::string Workspace::fileURL(const std::filesystem::path& path)
{
    std::string url = "file://";
    for (const unsigned char c : std::filesystem::absolute(path).string()) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
            url += static_cast<char>(c);
        } else {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", c);
            url += escaped;
        }
    }
    return url;
}

} // namespace hushnote
