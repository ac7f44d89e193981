#ifndef MCPCLIENTSTDIO_H
#define MCPCLIENTSTDIO_H

#include "pelvaclient_export.h"

#include "mcpbase.h"
#include "mcpstdiolineframer_p.h"

#include <QJsonValue>
#include <QList>
#include <QProcess>

class McpClientStdioPluginInterface;

class PELVACLIENT_EXPORT McpClientStdio : public TextLorvaneMcpProtocolCore::McpBase
{
    Q_OBJECT
public:
    // Default of maximumLineSize(): a longer line is dropped.
    static constexpr qsizetype MaximumLineSize = TextLorvaneMcpProtocolCore::McpStdioLineFramer::DefaultMaximumLineSize;

    McpClientStdio(McpClientStdioPluginInterface *pluginInterface, QObject *parent = nullptr);
    ~McpClientStdio() override;

    void connection() override;
    void stop() override;
    void send(const QJsonObject &message) override;

    bool isRunning() const;

    // Longest line accepted from the server, in bytes; a longer one is
    // dropped with error(). Default MaximumLineSize (64 MiB).
    qsizetype maximumLineSize() const;
    void setMaximumLineSize(qsizetype size);

    // Milliseconds a request may wait for its answer; 0 (default): no limit.
    // Then it fails with error() and its synthetic response; a late answer is dropped.
    int requestTimeout() const;
    void setRequestTimeout(int ms);

    void slotReadStandardOutput();
    void slotReadStandardError();

private:
    void slotProcessError(QProcess::ProcessError processError);
    void slotProcessFinished();
    void stopProcess();
    void terminateChild(bool force);
    void endLeftovers();
    void failOutstandingRequests();
    void failStart(const QString &text);
    void refuseUnsent(const QJsonObject &message, const QString &text);
    void armTimeout(const QJsonValue &id);

    QProcess *const process;
    McpClientStdioPluginInterface *const pluginInterface;
    // Output bytes not yet delivered as whole lines.
    TextLorvaneMcpProtocolCore::McpStdioLineFramer buffer;
    // Ids of the requests sent to this child and not answered yet.
    QList<QJsonValue> outstandingRequests;
    // Ids of requests that timed out, whose late answers are dropped; the oldest go first.
    QList<QJsonValue> expiredRequests;
    int requestTimeoutMs = 0;
    // Counts starts and stops: a timer or a failure report of an earlier run does nothing.
    quint64 run = 0;
    // The child's process group, which it leads; 0 when there is none.
    qint64 processGroup = 0;
    // True while stop() ends the child, whose death by our signal is no crash.
    bool stopping = false;
};

#endif
