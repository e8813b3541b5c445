#pragma once

#include "HushnoteApp/UpdateInstaller.h"

#include <QByteArray>

#include <vector>

namespace hushnote::ui {

// Reads an appcast: an RSS 2.0 feed whose items carry an <enclosure> with the archive's url,
// length and sparkle:edSignature, and the build number and display version as
// sparkle:version / sparkle:shortVersionString (elements or enclosure attributes). Items for
// another operating system (sparkle:os other than "linux") and items without an archive
// address, signature, build number or positive length are skipped. Throws
// UpdaterError::feedInvalid for a document that is not such a feed.
std::vector<AppcastItem> parseAppcast(const QByteArray& xml);

} // namespace hushnote::ui
