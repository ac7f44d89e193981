#ifndef MCPCLIENTSTDIO_H
#define MCPCLIENTSTDIO_H

#include "pelvaclient_export.h"

#include "mcpbase.h"

#include <QByteArray>
#include <QProcess>

class McpClientStdioPluginInterface;

class PELVACLIENT_EXPORT McpClientStdio : public TextLorvaneMcpProtocolCore::McpBase
{
    Q_OBJECT
public:
    // An unterminated line longer than this is dropped.
    static constexpr qsizetype MaximumLineSize = 0x4000000;

    McpClientStdio(McpClientStdioPluginInterface *pluginInterface, QObject *parent = nullptr);
    ~McpClientStdio() override;

    void connection() override;
    void stop() override;
    void send(const QJsonObject &message) override;

    bool isRunning() const;

    void slotReadStandardOutput();
    void slotReadStandardError();

private:
    void slotProcessError(QProcess::ProcessError processError);
    void stopProcess();

    QProcess *const process;
    McpClientStdioPluginInterface *const pluginInterface;
    // Output bytes not yet delivered as whole lines.
    QByteArray buffer;
    // Offset of the first byte of buffer not yet delivered.
    qsizetype lineStart = 0;
    // Offset up to which buffer holds no newline, so a read searches only new bytes.
    qsizetype scanned = 0;
    // True while stop() ends the child, whose death by our signal is no crash.
    bool stopping = false;
};

#endif
