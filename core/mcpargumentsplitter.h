#ifndef MCPARGUMENTSPLITTER_H
#define MCPARGUMENTSPLITTER_H

#include "textlorvanemcpprotocolcore_export.h"

#include <QString>
#include <QStringList>

namespace TextLorvaneMcpProtocolCore {

class TEXTLORVANEMCPPROTOCOLCORE_EXPORT McpArgumentSplitter
{
public:
    static QStringList split(const QString &text, bool *ok = nullptr, QString *errorText = nullptr);
};

} // namespace TextLorvaneMcpProtocolCore

#endif
