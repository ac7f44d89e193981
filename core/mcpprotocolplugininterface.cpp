/*
 * Stores the settings and gives start(), stop() and send() empty bodies, so a derived interface
 * that leaves one out compiles and silently does nothing there. canStart() is the one default with
 * a decision in it.
 */
#include "mcpprotocolplugininterface.h"

namespace TextLorvaneMcpProtocolCore {

McpProtocolPluginInterface::McpProtocolPluginInterface(QObject *parent)
    : QObject(parent)
{
}

McpProtocolPluginInterface::~McpProtocolPluginInterface() = default;

McpProtocolSettings McpProtocolPluginInterface::protocolSettings() const
{
    return settings;
}

void McpProtocolPluginInterface::setProtocolSettings(const McpProtocolSettings &newSettings)
{
    settings = newSettings;
}

void McpProtocolPluginInterface::start() { }

void McpProtocolPluginInterface::stop() { }

// Default settings give false, since an empty QUrl is not valid. Only the form of the URL counts,
// not its scheme or whether it can be reached.
bool McpProtocolPluginInterface::canStart() const
{
    // Transports that need a server URL cannot do anything without one.
    return settings.serverUrl().isValid() || !settings.command().isEmpty();
}

void McpProtocolPluginInterface::send(const QJsonObject &message)
{
    Q_UNUSED(message);
}

} // namespace TextLorvaneMcpProtocolCore
