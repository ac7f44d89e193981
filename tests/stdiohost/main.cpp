// pelva-test-stdio-host: runs McpServerStdioPluginInterface on this process's
// standard input and output and answers what it receives.
//
//   request "echo"                 -> result: the params (or {})
//   any other request              -> error -32601 "Method not found"
//   notification "host/notify"     -> params.count notifications "host/notified"
//   notification "host/stop"       -> stop()
//   responses, other notifications -> ignored
//
// Exits with status 0 when the server emits finished(); each error(text) is
// written to standard error as "error: <text>", each finished() as
// "finished". SIGPIPE is ignored, as hosts serving on a pipe do: a write to a
// peer that has gone fails instead of ending the process.
//
// --stop-on-method NAME  stop() inside the received() handler for NAME
// --send-before-start    send() once before start()
// --max-line-size BYTES  setMaximumMessageSize() before start()

#include "mcpserverstdio.h"
#include "mcpserverstdioplugininterface.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QJsonObject>

#include <csignal>
#include <cstdio>

namespace {

void writeLine(const QByteArray &line)
{
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    std::fflush(stderr);
}

void writeError(const QString &text)
{
    writeLine("error: " + text.toUtf8() + '\n');
}

QJsonObject notified(int index)
{
    return QJsonObject{{QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
                       {QStringLiteral("method"), QStringLiteral("host/notified")},
                       {QStringLiteral("params"), QJsonObject{{QStringLiteral("index"), index}}}};
}

}

int main(int argc, char **argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    QCoreApplication app(argc, argv);

    QCommandLineParser parser;
    const QCommandLineOption stopOnMethod(QStringLiteral("stop-on-method"),
                                          QStringLiteral("Call stop() when a message with this method arrives."),
                                          QStringLiteral("name"));
    const QCommandLineOption sendBeforeStart(QStringLiteral("send-before-start"),
                                             QStringLiteral("Call send() once before start()."));
    const QCommandLineOption maxLineSize(QStringLiteral("max-line-size"),
                                         QStringLiteral("Longest line accepted, in bytes."), QStringLiteral("bytes"));
    parser.addOptions({stopOnMethod, sendBeforeStart, maxLineSize});
    parser.process(app);
    const QString stopMethod = parser.value(stopOnMethod);

    McpServerStdioPluginInterface server;
    if (parser.isSet(maxLineSize))
        server.setMaximumMessageSize(parser.value(maxLineSize).toLongLong());
    QObject::connect(&server, &McpServerStdioPluginInterface::error, &app, &writeError);
    QObject::connect(&server, &McpServerStdioPluginInterface::finished, &app, [] { writeLine("finished\n"); });
    // Queued: finished() may come before the event loop runs.
    QObject::connect(
        &server, &McpServerStdioPluginInterface::finished, &app, [] { QCoreApplication::exit(0); },
        Qt::QueuedConnection);
    QObject::connect(&server, &McpServerStdioPluginInterface::received, &app, [&](const QJsonObject &message) {
        const QString method = message.value(QStringLiteral("method")).toString();
        if (!message.contains(QStringLiteral("method")))
            return;
        if (!stopMethod.isEmpty() && method == stopMethod) {
            server.stop();
            return;
        }
        if (message.contains(QStringLiteral("id"))) {
            QJsonObject response{{QStringLiteral("id"), message.value(QStringLiteral("id"))},
                                 {QStringLiteral("jsonrpc"), QStringLiteral("2.0")}};
            if (method == QLatin1String("echo")) {
                const QJsonValue params = message.value(QStringLiteral("params"));
                response.insert(QStringLiteral("result"), params.isUndefined() ? QJsonObject() : params);
            } else {
                response.insert(QStringLiteral("error"),
                                QJsonObject{{QStringLiteral("code"), -32601},
                                            {QStringLiteral("message"), QStringLiteral("Method not found")}});
            }
            server.send(response);
        } else if (method == QLatin1String("host/notify")) {
            const int count = message.value(QStringLiteral("params")).toObject().value(QStringLiteral("count")).toInt();
            for (int index = 1; index <= count; ++index)
                server.send(notified(index));
        } else if (method == QLatin1String("host/stop")) {
            server.stop();
        }
    });

    if (parser.isSet(sendBeforeStart))
        server.send(QJsonObject{{QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
                                {QStringLiteral("method"), QStringLiteral("host/early")}});
    server.start();
    return app.exec();
}
