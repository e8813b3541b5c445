#pragma once

#include "Foundation/Error.h"

#include <set>

namespace hushnote {

// Why an update check or installation was abandoned.
class UpdaterError : public Error {
public:
    enum class Kind {
        feedUnavailable,
        feedInvalid,
        downloadFailed,
        signatureInvalid,
        archiveInvalid,
        versionNotNewer,
        installationNotWritable,
        installationFailed,
    };

    explicit UpdaterError(Kind kind) : kind_(kind) {}

    Kind kind() const noexcept { return kind_; }
    std::string description() const override;
    std::string typeName() const override { return "HushnoteApp.UpdaterError"; }
    int code() const override { return static_cast<int>(kind_); }

    // The codes, in this error's domain, meaning the installed application could not be
    // replaced, which the user can do something about.
    static const std::set<int>& installationErrorCodes();

    bool operator==(const UpdaterError&) const = default;

private:
    Kind kind_;
};

} // namespace hushnote
