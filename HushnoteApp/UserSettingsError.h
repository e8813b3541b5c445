#pragma once

#include "Foundation/Error.h"

#include <string>

namespace hushnote {

// Failures reading or writing the user's settings file.
class UserSettingsError : public Error {
public:
    enum class Kind { malformedFile, writeFailed };

    // The file exists but is not a JSON object, or a known key holds the wrong type.
    static UserSettingsError malformedFile(std::string path, std::string detail)
    {
        return {Kind::malformedFile, std::move(path), std::move(detail)};
    }
    static UserSettingsError writeFailed(std::string path) { return {Kind::writeFailed, std::move(path), {}}; }

    Kind kind() const noexcept { return kind_; }
    const std::string& path() const noexcept { return path_; }

    std::string description() const override;
    std::string typeName() const override { return "HushnoteApp.UserSettingsError"; }
    int code() const override { return static_cast<int>(kind_); }

private:
    UserSettingsError(Kind kind, std::string path, std::string detail)
        : kind_(kind), path_(std::move(path)), detail_(std::move(detail))
    {
    }

    Kind kind_;
    std::string path_;
    std::string detail_;
};

} // namespace hushnote
