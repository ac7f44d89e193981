/*
 * Checks that library messages come out in German under a German setup and that text without a
 * translation passes through unchanged. main fixes the language for the whole process, then
 * initTestCase sets the catalog directory before the other tests, which both depend on it.
 */
#include "mcpserverstdioplugininterface.h"
#include "mcptranslation_p.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <QTest>

#include <clocale>

using TextLorvaneMcpProtocolCore::McpTranslation;

class tst_Translation : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void germanTextReachesError();
    void untranslatedTextFallsBackToSource();
};

void tst_Translation::initTestCase()
{
    // The build tree's catalogs, laid out like the installed ones.
    McpTranslation::setLocaleDirectory(QStringLiteral(PELVA_BUILD_LOCALEDIR));
    QCOMPARE(McpTranslation::localeDirectory(), QStringLiteral(PELVA_BUILD_LOCALEDIR));
}

void tst_Translation::germanTextReachesError()
{
    McpServerStdioPluginInterface server;
    QSignalSpy errors(&server, &McpServerStdioPluginInterface::error);
    // Has to precede send(), which logs this warning; the match is on the exact English text,
    // while the error signal carries the German one.
    QTest::ignoreMessage(QtWarningMsg, "Server not started. Can't send message");
    server.send(QJsonObject{{QStringLiteral("method"), QStringLiteral("ping")}});
    QCOMPARE(errors.size(), 1);
    QCOMPARE(errors.at(0).at(0).toString(), QStringLiteral("Der Server ist nicht gestartet."));
}

void tst_Translation::untranslatedTextFallsBackToSource()
{
    QCOMPARE(McpTranslation::translate("A text no catalog knows."), QStringLiteral("A text no catalog knows."));
    // A known string still translates here, so the fallback above cannot be explained by a catalog
    // that failed to load.
    QCOMPARE(McpTranslation::translate("Server is not started."), QStringLiteral("Der Server ist nicht gestartet."));
}

int main(int argc, char **argv)
{
    // Select the German catalog before anything reads the locale. C.UTF-8 is
    // always present and, unlike plain "C", lets LANGUAGE pick the catalog.
    qputenv("LANGUAGE", "de");
    qputenv("LC_ALL", "C.UTF-8");
    QCoreApplication app(argc, argv);
    std::setlocale(LC_ALL, "C.UTF-8");
    tst_Translation test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_translation.moc"
