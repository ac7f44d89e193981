/*
 * Checks which signals McpServerStdioPluginInterface emits, in which order, and that they are out
 * by the time a call returns. Lines written to an InputPipe come back as received signals, so a
 * test redirects standard input before it calls start(). Calls made in the wrong state, such as
 * send() before start() or a second start(), must leave a warning and at most an error signal. An
 * expected warning is announced with ignoreMessage ahead of the call, because init() turns
 * undeclared ones into failures.
 */
#include "inputpipe.h"
#include "mcpprotocolsettings.h"
#include "mcpserverstdioplugininterface.h"

#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>

using namespace Qt::StringLiterals;

// The host's view of a server plug-in interface, shown on the stdio one:
// standard input is a pipe of the test's own while it runs.
class tst_ServerPluginFrame : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void signalsReachTheHostBeforeTheCallReturns();
    void stopBeforeStartEmitsNothing();
    void destructionWhileRunningEmitsNothing();
    void canStartNeedsNoSettings();
};

void tst_ServerPluginFrame::init()
{
    // Qt Test drops these patterns when a test function ends, so they are set here for each one
    // and not once in initTestCase().
    QTest::failOnWarning(QRegularExpression(u".*"_s));
}

void tst_ServerPluginFrame::signalsReachTheHostBeforeTheCallReturns()
{
    InputPipe input;
    QVERIFY(input.redirectStandardInput());
    McpServerStdioPluginInterface interface;
    // One list for all four signals: separate spies would count them but could not show their
    // order relative to each other.
    QStringList seen;
    connect(&interface, &McpServerStdioPluginInterface::started, this, [&] { seen.append(u"started"_s); });
    connect(&interface, &McpServerStdioPluginInterface::finished, this, [&] { seen.append(u"finished"_s); });
    connect(&interface, &McpServerStdioPluginInterface::error, this,
            [&](const QString &text) { seen.append(u"error:"_s + text); });
    connect(&interface, &McpServerStdioPluginInterface::received, this,
            [&](const QJsonObject &message) { seen.append(u"received:"_s + message.value(u"method"_s).toString()); });

    QTest::ignoreMessage(QtWarningMsg, "Server not started. Can't send message");
    interface.send(QJsonObject{{u"method"_s, u"early"_s}});
    // No event loop runs between send() and this check, so the error must have been emitted inside
    // the call.
    QCOMPARE(seen, QStringList{u"error:Server is not started."_s});

    interface.start();
    QCOMPARE(seen.size(), 2);
    QCOMPARE(seen.last(), u"started"_s);

    QTest::ignoreMessage(QtWarningMsg, "Server already started");
    interface.start();
    QCOMPARE(seen.size(), 2);

    // A single object and a batch of two, each ended by a newline: three messages, which take the
    // list from 2 entries to 5.
    const QByteArray lines = R"({"jsonrpc":"2.0","method":"first"})"
                             "\n"
                             R"([{"jsonrpc":"2.0","method":"second"},{"jsonrpc":"2.0","method":"third"}])"
                             "\n";
    QVERIFY(input.write(lines));
    QTRY_COMPARE(seen.size(), 5);

    interface.stop();
    QCOMPARE(seen.size(), 6);
    // The second stop() must add nothing; the full comparison below would show a second
    // "finished".
    interface.stop();

    QCOMPARE(seen,
             (QStringList{u"error:Server is not started."_s, u"started"_s, u"received:first"_s, u"received:second"_s,
                          u"received:third"_s, u"finished"_s}));
}

void tst_ServerPluginFrame::stopBeforeStartEmitsNothing()
{
    McpServerStdioPluginInterface interface;
    QSignalSpy started(&interface, &McpServerStdioPluginInterface::started);
    QSignalSpy finished(&interface, &McpServerStdioPluginInterface::finished);
    QSignalSpy received(&interface, &McpServerStdioPluginInterface::received);
    QSignalSpy errors(&interface, &McpServerStdioPluginInterface::error);

    interface.stop();
    interface.stop();
    // Gives a signal queued by either stop() the chance to arrive before the counts are read.
    QCoreApplication::processEvents();

    QCOMPARE(started.count(), 0);
    QCOMPARE(finished.count(), 0);
    QCOMPARE(received.count(), 0);
    QCOMPARE(errors.count(), 0);
}

void tst_ServerPluginFrame::destructionWhileRunningEmitsNothing()
{
    InputPipe input;
    QVERIFY(input.redirectStandardInput());
    // On the heap, so that the test can destroy it while it runs and keep the spies to look at
    // afterwards.
    auto *interface = new McpServerStdioPluginInterface;
    QSignalSpy started(interface, &McpServerStdioPluginInterface::started);
    QSignalSpy finished(interface, &McpServerStdioPluginInterface::finished);
    QSignalSpy errors(interface, &McpServerStdioPluginInterface::error);
    interface->start();
    QCOMPARE(started.count(), 1);

    delete interface;
    // Input arriving after the destruction finds no one listening.
    QVERIFY(input.write(R"({"jsonrpc":"2.0","method":"late"})"
                        "\n"_ba));
    input.closeWriting();
    QCoreApplication::processEvents();

    QCOMPARE(finished.count(), 0);
    QCOMPARE(errors.count(), 0);
}

// The stdio server reads no settings, unlike the transports the default
// serves: an interface with empty settings can start.
void tst_ServerPluginFrame::canStartNeedsNoSettings()
{
    McpServerStdioPluginInterface interface;
    QVERIFY(interface.canStart());
    // A server URL alone must not change the answer given above with no settings at all.
    TextLorvaneMcpProtocolCore::McpProtocolSettings settings;
    settings.setServerUrl(QUrl(u"http://127.0.0.1:1/mcp"_s));
    interface.setProtocolSettings(settings);
    QVERIFY(interface.canStart());
}

QTEST_GUILESS_MAIN(tst_ServerPluginFrame)
#include "tst_serverpluginframe.moc"
