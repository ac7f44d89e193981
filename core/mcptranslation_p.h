#ifndef MCPTRANSLATION_P_H
#define MCPTRANSLATION_P_H

#include "textlorvanemcpprotocolcore_export.h"

#include <QString>

namespace TextLorvaneMcpProtocolCore {

// Looks the libraries' user-visible texts up in the message catalogs of the
// "libtextlorvanemcpprotocol" domain.
class TEXTLORVANEMCPPROTOCOLCORE_EXPORT McpTranslation
{
public:
    static QString translate(const char *sourceText);
    // Substitutes %1 after translation, so translators may move it.
    static QString translate(const char *sourceText, const QString &argument);

    // The catalogs are looked up under the installed locale folder; a host
    // (or a test) running from elsewhere points the domain at its own folder.
    static void setLocaleDirectory(const QString &directory);
    static QString localeDirectory();

    static const char *domain();
};

} // namespace TextLorvaneMcpProtocolCore

#endif
