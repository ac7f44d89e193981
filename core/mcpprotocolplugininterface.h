#ifndef MCPPROTOCOLPLUGININTERFACE_H
#define MCPPROTOCOLPLUGININTERFACE_H

#include "mcpprotocolsettings.h"
#include "textlorvanemcpprotocolcore_export.h"

#include <QJsonObject>
#include <QObject>

namespace TextLorvaneMcpProtocolCore {

class TEXTLORVANEMCPPROTOCOLCORE_EXPORT McpProtocolPluginInterface : public QObject
{
    Q_OBJECT
public:
    explicit McpProtocolPluginInterface(QObject *parent = nullptr);
    ~McpProtocolPluginInterface() override;

    // A copy: transports fetch the settings afresh at each use.
    McpProtocolSettings protocolSettings() const;
    void setProtocolSettings(const McpProtocolSettings &settings);

public Q_SLOTS:
    virtual void start();
    virtual void stop();
    virtual bool canStart() const;
    virtual void send(const QJsonObject &message);

Q_SIGNALS:
    void started();
    void finished();
    void received(const QJsonObject &message);
    void error(const QString &text);

private:
    McpProtocolSettings settings;
};

} // namespace TextLorvaneMcpProtocolCore

#endif
