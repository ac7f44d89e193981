#ifndef MCPSERVERSTDIO_H
#define MCPSERVERSTDIO_H

#include "mcpbase.h"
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

private:
    void slotReadStandardInput();
    void clearBuffer();

    QSocketNotifier *notifier = nullptr;
    QFile output;
    QByteArray buffer;
    bool running = false;
    // Lines before this offset in buffer are already handled; dropped in one go.
    qsizetype consumed = 0;
    // Where the next newline search starts: nothing before it holds one.
    qsizetype scanned = 0;
};

#endif
