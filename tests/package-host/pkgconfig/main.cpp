// A host built with the compiler and pkg-config alone, against the installed
// tree: the headers, the version header and both libraries are found, and a
// transport of each library runs.
#include <pelva/pelvaversion.h>

#include <mcpclientstreamablehttpplugininterface.h>
#include <mcpserverstdioplugininterface.h>

#include <QCoreApplication>
#include <QString>
#include <QTimer>

#include <cstdio>
#include <cstring>

#if PELVA_VERSION < PELVA_VERSION_CHECK(0, 1, 0)
#error "pelvaversion.h does not compare versions"
#endif

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (std::strlen(PELVA_VERSION_STR) == 0) {
        std::fprintf(stderr, "PELVA_VERSION_STR is empty\n");
        return 1;
    }

    // A client without a server URL refuses to start, and says so once
    // control is back in the event loop.
    McpClientStreamableHttpPluginInterface client;
    QString clientError;
    QObject::connect(&client, &McpClientStreamableHttpPluginInterface::error, [&](const QString &text) { clientError = text; });
    QObject::connect(&client, &McpClientStreamableHttpPluginInterface::finished, &app, &QCoreApplication::quit);
    QTimer::singleShot(10000, &app, &QCoreApplication::quit);
    client.start();
    app.exec();
    if (clientError.isEmpty()) {
        std::fprintf(stderr, "the client started without a URL\n");
        return 1;
    }

    McpServerStdioPluginInterface server;
    std::printf("pelva %s: client said \"%s\"; server built\n", PELVA_VERSION_STR, qPrintable(clientError));
    return 0;
}
