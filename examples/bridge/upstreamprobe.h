#ifndef UPSTREAMPROBE_H
#define UPSTREAMPROBE_H

#include "mcpprotocolclient.h"

#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>

namespace TextLorvaneMcpProtocolCore {
class McpProtocolPluginInterface;
}

// Finds out which protocol revision the remote speaks before any application
// traffic, on a connection of its own (a child of its own for a stdio remote),
// so that the application's session never sees the probe: the client library
// connects once (server/discover, falling back to initialize when automatic),
// and the connection is stopped again.
class UpstreamProbe : public QObject
{
    Q_OBJECT
public:
    // Takes ownership of `transport`, a remote made like the real one.
    UpstreamProbe(TextLorvaneMcpProtocolCore::McpProtocolPluginInterface *transport,
                  McpProtocolClient::ProtocolRevision revision, int timeoutMs, QObject *parent = nullptr);

    void start();

    // After finished(): whether the library connected at all, and how.
    bool connected() const;
    bool isStateless() const;
    QString protocolVersion() const;
    QJsonObject serverInfo() const;
    QJsonObject serverCapabilities() const;
    QString instructions() const;
    // Why it did not connect.
    QString errorText() const;

Q_SIGNALS:
    // The verdict is in and the probe's connection has ended.
    void finished();

private:
    void slotConnectFinished();
    void drain();

    TextLorvaneMcpProtocolCore::McpProtocolPluginInterface *transport;
    McpProtocolClient *client;
    QPointer<McpProtocolReply> reply;
    bool ended = false;
    bool drained = false;
    // Taken when the connection is made: the client forgets it when the transport ends.
    bool wasConnected = false;
    bool stateless = false;
    QString version;
    QJsonObject info;
    QJsonObject capabilities;
    QString serverInstructions;
    QString error;
};

#endif
