/*
 * Looks texts up through gettext, binding the domain on first use; libintl itself keeps the
 * current catalog folder.
 */
#include "mcptranslation_p.h"

#include <QFile>

#include <libintl.h>

namespace TextLorvaneMcpProtocolCore {

namespace {
const char translationDomain[] = "libtextlorvanemcpprotocol";

void ensureBound()
{
    static const bool bound = [] {
        bindtextdomain(translationDomain, PELVA_LOCALEDIR);
        // Catalog text must arrive as UTF-8 whatever the locale's charset, because translate()
        // decodes it with fromUtf8().
        bind_textdomain_codeset(translationDomain, "UTF-8");
        return true;
    }();
    Q_UNUSED(bound);
}
}

QString McpTranslation::translate(const char *sourceText)
{
    ensureBound();
    return QString::fromUtf8(dgettext(translationDomain, sourceText));
}

QString McpTranslation::translate(const char *sourceText, const QString &argument)
{
    return translate(sourceText).arg(argument);
}

void McpTranslation::setLocaleDirectory(const QString &directory)
{
    // The default is bound first; otherwise a later first translate() would bind it over this
    // folder.
    ensureBound();
    bindtextdomain(translationDomain, QFile::encodeName(directory).constData());
}

QString McpTranslation::localeDirectory()
{
    ensureBound();
    // A null directory queries the binding without changing it.
    return QFile::decodeName(bindtextdomain(translationDomain, nullptr));
}

const char *McpTranslation::domain()
{
    return translationDomain;
}

} // namespace TextLorvaneMcpProtocolCore
