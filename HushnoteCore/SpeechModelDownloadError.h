#pragma once

#include "Foundation/Error.h"

#include <string>

namespace hushnote {

// Failures of the speech model catalogue and of downloading a catalogued model.
class SpeechModelDownloadError : public Error {
public:
    enum class Kind {
        invalidCatalog,
        unknownModel,
        hubUnreachable,
        requestFailed,
        sizeMismatch,
        digestMismatch,
        digestUnavailable,
    };

    // The catalogue file is missing, not JSON, or breaks a rule; `detail` says which.
    static SpeechModelDownloadError invalidCatalog(std::string detail) { return {Kind::invalidCatalog, std::move(detail)}; }
    static SpeechModelDownloadError unknownModel(std::string name) { return {Kind::unknownModel, std::move(name)}; }
    // No answer from the hub (offline, DNS, TLS, refused connection, stalled transfer).
    static SpeechModelDownloadError hubUnreachable(std::string url, std::string detail)
    {
        return {Kind::hubUnreachable, std::move(detail), std::move(url)};
    }
    // The hub answered with a status that is not the file.
    static SpeechModelDownloadError requestFailed(std::string url, long status)
    {
        return {Kind::requestFailed, std::to_string(status), std::move(url)};
    }
    static SpeechModelDownloadError sizeMismatch(std::string file, std::string detail)
    {
        return {Kind::sizeMismatch, std::move(detail), std::move(file)};
    }
    static SpeechModelDownloadError digestMismatch(std::string file) { return {Kind::digestMismatch, {}, std::move(file)}; }
    // Neither the catalogue nor the hub names a digest to check the file against.
    static SpeechModelDownloadError digestUnavailable(std::string file)
    {
        return {Kind::digestUnavailable, {}, std::move(file)};
    }

    Kind kind() const noexcept { return kind_; }
    const std::string& detail() const noexcept { return detail_; }
    // The address or file the failure is about, when there is one.
    const std::string& subject() const noexcept { return subject_; }

    std::string description() const override;
    std::string typeName() const override { return "HushnoteCore.SpeechModelDownloadError"; }
    int code() const override { return static_cast<int>(kind_); }

private:
    SpeechModelDownloadError(Kind kind, std::string detail, std::string subject = {})
        : kind_(kind), detail_(std::move(detail)), subject_(std::move(subject))
    {
    }

    Kind kind_;
    std::string detail_;
    std::string subject_;
};

} // namespace hushnote
