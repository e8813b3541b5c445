/*
 * Parses an appcast in one streaming pass. The first start element must be rss, and each
 * non-Sparkle item starts an empty set of fields, filled from its title, Sparkle version elements
 * and enclosure attributes. At the item's end tag those fields are kept only if they are complete
 * and meant for Linux. A parse error or a missing rss root throws feedInvalid.
 */
#include "HushnoteApp/UI/AppcastFeed.h"

#include "HushnoteApp/UpdaterError.h"

#include <QXmlStreamReader>

namespace hushnote::ui {

namespace {

constexpr auto kSparkleNamespace = "http://www.andymatuschak.org/xml-namespaces/sparkle";

// Carries the item being read together with its sparkle:os value, which decides acceptance but has
// no place in AppcastItem.
struct ItemFields {
    AppcastItem item;
    QString os;
};

} // namespace

std::vector<AppcastItem> parseAppcast(const QByteArray& xml)
{
    QXmlStreamReader reader(xml);
    std::vector<AppcastItem> items;
    bool sawRss = false;
    std::optional<ItemFields> current;
    while (!reader.atEnd()) {
        reader.readNext();
        if (reader.isStartElement()) {
            const auto name = reader.name();
            // Elements are matched by namespace as well as by local name, so sparkle:version and a
            // plain version element are told apart.
            const bool sparkle = reader.namespaceUri() == QLatin1String(kSparkleNamespace);
            if (!sawRss) {
                if (name != QLatin1String("rss")) {
                    throw UpdaterError(UpdaterError::Kind::feedInvalid);
                }
                sawRss = true;
                continue;
            }
            if (name == QLatin1String("item") && !sparkle) {
                // Each item starts empty, so a field that one item lacks never inherits the
                // previous item's value.
                current = ItemFields{};
            } else if (current && !sparkle && name == QLatin1String("title")) {
                current->item.title = reader.readElementText().trimmed().toStdString();
            } else if (current && sparkle && name == QLatin1String("version")) {
                current->item.version = reader.readElementText().trimmed().toStdString();
            } else if (current && sparkle && name == QLatin1String("shortVersionString")) {
                current->item.displayVersionString = reader.readElementText().trimmed().toStdString();
            } else if (current && !sparkle && name == QLatin1String("enclosure")) {
                const auto attributes = reader.attributes();
                current->item.archiveURL = attributes.value("url").toString().toStdString();
                bool isNumber = false;
                // A missing or non-numeric length ends up as 0, which later gets the item
                // rejected.
                current->item.length = attributes.value("length").toLongLong(&isNumber);
                if (!isNumber) {
                    current->item.length = 0;
                }
                current->item.edSignature = attributes.value(kSparkleNamespace, "edSignature").toString().toStdString();
                current->os = attributes.value(kSparkleNamespace, "os").toString();
                // Version attributes on the enclosure override version elements read before it,
                // but only when they are present; a version element after the enclosure overrides
                // the attribute in turn.
                if (attributes.hasAttribute(kSparkleNamespace, "version")) {
                    current->item.version = attributes.value(kSparkleNamespace, "version").toString().toStdString();
                }
                if (attributes.hasAttribute(kSparkleNamespace, "shortVersionString")) {
                    current->item.displayVersionString =
                        attributes.value(kSparkleNamespace, "shortVersionString").toString().toStdString();
                }
            }
        } else if (reader.isEndElement() && reader.name() == QLatin1String("item") && current) {
            auto& item = current->item;
            // Without a positive length nothing bounds the download: such an item is not offered.
            if ((current->os.isEmpty() || current->os == QLatin1String("linux")) && !item.archiveURL.empty()
                && !item.edSignature.empty() && !item.version.empty() && item.length > 0) {
                // For example, an item with sparkle:version 1042 and no short version string is
                // shown as 1042.
                if (item.displayVersionString.empty()) {
                    item.displayVersionString = item.version;
                }
                items.push_back(std::move(item));
            }
            current.reset();
        }
    }
    // A document with no start element at all, such as an empty one, never sets sawRss and is
    // rejected here.
    if (reader.hasError() || !sawRss) {
        throw UpdaterError(UpdaterError::Kind::feedInvalid);
    }
    return items;
}

} // namespace hushnote::ui
