#ifndef MCPSERVERSTDIO_H
#define MCPSERVERSTDIO_H

#include "mcpbase.h"
#include "mcpstdiolineframer_p.h"
#include "pelvaserver_export.h"

#include <QByteArray>
#include <QFile>

class QSocketNotifier;

class PELVASERVER_EXPORT McpServerStdio : public TextLorvaneMcpProtocolCore::McpBase
{
    Q_OBJECT
public:
    explicit McpServerStdio(QObject *parent = nullptr);
    ~McpServerStdio() override;

    void connection() override;
    void stop() override;
    void send(const QJsonObject &message) override;

    bool isRunning() const;
    void processBuffer();

    // Longest line accepted from the client, in bytes; a longer one is
    // dropped with error(). Default 64 MiB.
    qsizetype maximumLineSize() const;
    void setMaximumLineSize(qsizetype size);

private:
    void slotReadStandardInput();
    void processLine(QByteArrayView line);

    QSocketNotifier *notifier = nullptr;
    QFile output;
    TextLorvaneMcpProtocolCore::McpStdioLineFramer buffer;
    QByteArray outgoing;
    bool running = false;
    // Set when the peer closed its end (end of input, failed write).
    bool peerGone = false;
};

#endif
