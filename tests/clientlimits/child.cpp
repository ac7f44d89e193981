// A host on one client transport, for tst_clientlimits. It sends one request
// (id 2) and prints "answer <json>" for every message with that id; on the
// line "report" from its standard input it prints "peak <bytes>", how much
// its peak resident size grew since just before the request, and exits. It
// first prints "sanitized 1" when built with the address sanitizer, whose
// allocator copies every growing buffer and keeps freed memory a while.
//
// Arguments: http|sse|stdio, URL or command, size limit, request time-out
// in ms, and "request" or "stop" (http: initialize, then stop() with the
// session; prints "stopped").

#include "mcpclientsseplugininterface.h"
#include "mcpclientstdioplugininterface.h"
#include "mcpclientstreamablehttpplugininterface.h"
#include "mcpprotocolsettings.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSocketNotifier>
#include <QUrl>

#include <cstdio>
#include <unistd.h>

namespace {

qint64 peakResidentBytes()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
    }
    return -1;
}

void print(const QByteArray &line)
{
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

QJsonObject object(const char *json)
{
    return QJsonDocument::fromJson(json).object();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    if (arguments.size() != 6)
        return 2;
    const QString transport = arguments.at(1);
    const QString target = arguments.at(2);
    const qint64 limit = arguments.at(3).toLongLong();
    const int timeout = arguments.at(4).toInt();
    const bool stopMode = arguments.at(5) == QLatin1String("stop");

    TextLorvaneMcpProtocolCore::McpProtocolSettings settings;
    TextLorvaneMcpProtocolCore::McpProtocolPluginInterface *plugin = nullptr;
    if (transport == QLatin1String("http")) {
        auto *http = new McpClientStreamableHttpPluginInterface(&app);
        http->setMaximumMessageSize(limit);
        http->setRequestTimeout(timeout);
        settings.setServerUrl(QUrl(target));
        plugin = http;
    } else if (transport == QLatin1String("sse")) {
        auto *sse = new McpClientSsePluginInterface(&app);
        sse->setMaximumMessageSize(limit);
        sse->setRequestTimeout(timeout);
        settings.setServerUrl(QUrl(target));
        plugin = sse;
    } else {
        auto *stdio = new McpClientStdioPluginInterface(&app);
        stdio->setMaximumMessageSize(limit);
        stdio->setRequestTimeout(timeout);
        settings.setCommand(QStringLiteral("/bin/sh"));
        settings.setArguments(QStringLiteral("-c '%1'").arg(target));
        plugin = stdio;
    }
    plugin->setProtocolSettings(settings);

    const QJsonObject initialize = object(
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"limits","version":"1"}}})");
    const QJsonObject request = object(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
    qint64 baseline = -1;
    const auto sendRequest = [&] {
        baseline = peakResidentBytes();
        if (stopMode) {
            plugin->stop();
            print("stopped");
        } else {
            plugin->send(request);
        }
    };

    QObject::connect(plugin, &McpClientStreamableHttpPluginInterface::received, &app, [&](const QJsonObject &message) {
        const QJsonValue id = message.value(QLatin1String("id"));
        if (id == QJsonValue(1) && transport == QLatin1String("http"))
            sendRequest();
        else if (id == QJsonValue(2))
            print("answer " + QJsonDocument(message).toJson(QJsonDocument::Compact));
    });
    QObject::connect(plugin, &McpClientStreamableHttpPluginInterface::started, &app, [&] {
        if (transport == QLatin1String("http"))
            return;
        if (transport == QLatin1String("stdio")) {
            sendRequest();
            return;
        }
        // Warm up the network stack with a notification before measuring.
        auto *manager = plugin->findChild<QNetworkAccessManager *>();
        QObject::connect(manager, &QNetworkAccessManager::finished, &app, sendRequest, Qt::SingleShotConnection);
        plugin->send(object(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
    });

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QByteArray command;
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char buffer[256];
        const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (count <= 0) {
            app.exit(3);
            return;
        }
        command.append(buffer, count);
        if (command.contains("report\n")) {
            print("peak " + QByteArray::number(peakResidentBytes() - baseline));
            app.exit(0);
        }
    });

#if defined(__SANITIZE_ADDRESS__)
    print("sanitized 1");
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    print("sanitized 1");
#endif
#endif
    plugin->start();
    if (transport == QLatin1String("http"))
        plugin->send(initialize);
    return app.exec();
}
