#ifndef MCPBASE_H
#define MCPBASE_H

#include "textlorvanemcpprotocolcore_export.h"

#include <QJsonObject>
#include <QObject>

namespace TextLorvaneMcpProtocolCore {

class TEXTLORVANEMCPPROTOCOLCORE_EXPORT McpBase : public QObject
{
    Q_OBJECT
public:
    explicit McpBase(QObject *parent = nullptr);
    ~McpBase() override;

public Q_SLOTS:
    virtual void connection();
    virtual void stop();
    virtual void send(const QJsonObject &message);

Q_SIGNALS:
    void started();
    void finished();
    void received(const QJsonObject &message);
    void error(const QString &text);
};

} // namespace TextLorvaneMcpProtocolCore

#endif
