/*
 * Runs one scripted session against an MCP server: connect, list the tools, call the requested
 * tools one after another, then perhaps wait for a number of server notifications. The member step
 * records how far the run has come. waitFor() registers the one reply the run depends on, and
 * slotAnswered() reads it and issues the next request. Transport errors, time-outs and error
 * answers go through fail(), success goes straight to end(), and end() acts once, stops the
 * transport and emits done() with the exit status. Transcript lines go through note(), while
 * failures and progress go to standard error.
 */
#include "clientsession.h"

#include "hostutils.h"
#include "logcapture.h"

#include "mcpclientutils.h"
#include "mcpprotocolclient.h"
#include "mcpprotocolplugininterface.h"
#include "mcptranslation_p.h"

#include <QJsonArray>
#include <QNetworkReply>
#include <QProcess>

#include <cstdio>
#include <unistd.h>

using TextLorvaneMcpProtocolCore::McpProtocolPluginInterface;

namespace {

QString key(const char *name)
{
    return QString::fromLatin1(name);
}

// A JSON-RPC id may be a string or a number. QJsonValue hands numbers out as double, and the
// default format prints a small whole one without a fraction, so 7 becomes "7".
QString idText(const QJsonValue &id)
{
    return id.isString() ? id.toString() : QString::number(id.toDouble());
}

QString jsonText(const QJsonValue &value)
{
    if (value.isString())
        return value.toString();
    if (value.isObject())
        return QString::fromUtf8(HostUtils::compact(value.toObject()));
    // Bare numbers, booleans, arrays and null are wrapped in an object because compact() is given
    // objects here. For 42 that gives {"v":42}; mid(5) drops the five characters {"v": and
    // chopped(1) the closing brace, leaving 42. This depends on compact() writing no spaces and on
    // the key staying one character long.
    return QString::fromUtf8(HostUtils::compact(QJsonObject{{key("v"), value}})).mid(5).chopped(1);
}

// The text parts of a tool result, other parts shown by their type.
QString contentText(const QJsonObject &result)
{
    QStringList parts;
    const QJsonArray content = result.value(QLatin1String("content")).toArray();
    for (const QJsonValue &item : content) {
        const QJsonObject part = item.toObject();
        const QString type = part.value(QLatin1String("type")).toString();
        // A part that is not text is reduced to its type in brackets, so an image part appears as
        // [image] and its data stays out of the transcript.
        if (type == QLatin1String("text"))
            parts.append(part.value(QLatin1String("text")).toString());
        else
            parts.append(QStringLiteral("[%1]").arg(type));
    }
    // Structured content is only a fallback: a result with at least one content part never shows
    // it, which avoids printing the same answer twice when a server sends both forms.
    if (parts.isEmpty() && result.contains(QLatin1String("structuredContent")))
        parts.append(jsonText(result.value(QLatin1String("structuredContent"))));
    return parts.join(QLatin1Char('\n'));
}

}

// Only configures the client and the timer. Nothing is attached or sent until start(), so the
// owner can connect to done() in between.
ClientSession::ClientSession(McpProtocolPluginInterface *transport, const Options &options, QObject *parent)
    : QObject(parent)
    , transport(transport)
    , client(new McpProtocolClient(QStringLiteral("pelva-client"), QStringLiteral(PELVA_VERSION), this))
    , options(options)
{
    client->setRequestedProtocolVersion(options.protocolVersion);
    client->setProtocolRevision(options.revision);
    client->setRequestTimeout(options.timeoutMs);
    // One shot is enough: the timer covers the single wait for notifications after the last call,
    // while requests have the client's own time-out.
    notificationTimer.setSingleShot(true);
    connect(&notificationTimer, &QTimer::timeout, this, &ClientSession::slotTimeout);
}

// Qt calls slots in the order they were connected, so the transport's signals have to be connected
// here before attach() lets the client connect its own.
void ClientSession::start()
{
    // Ours first: a failing transport's error() is the news, before the
    // client finishes what was waiting.
    connect(transport, &McpProtocolPluginInterface::started, this, &ClientSession::slotStarted);
    connect(transport, &McpProtocolPluginInterface::error, this, &ClientSession::slotError);
    connect(transport, &McpProtocolPluginInterface::finished, this, &ClientSession::slotFinished);
    client->attach(transport);
    // With options.json the raw messages replace the transcript: note() prints nothing then, so
    // these two handlers supply the lines on standard output, "> " for sent and "< " for received.
    if (options.json) {
        connect(client, &McpProtocolClient::messageSent, this, [](const QJsonObject &message) {
            HostUtils::printOut(QStringLiteral("> ") + QString::fromUtf8(HostUtils::compact(message)));
        });
        connect(client, &McpProtocolClient::messageReceived, this, [](const QJsonObject &message) {
            HostUtils::printOut(QStringLiteral("< ") + QString::fromUtf8(HostUtils::compact(message)));
        });
    }
    // While connecting, the request waited for may change (server/discover, then initialize).
    connect(client, &McpProtocolClient::messageSent, this, [this](const QJsonObject &message) {
        // Only the message carrying the pending reply's current id is of interest. Others sent
        // while connecting, such as notifications, must not overwrite waitingFor, which later
        // error texts quote.
        if (step != Step::Initializing || !pending || message.value(QLatin1String("id")) != pending->id())
            return;
        const QString method = message.value(QLatin1String("method")).toString();
        // The same method under the same id has been noted already. A fallback from
        // server/discover to initialize differs in method, so it gets a line of its own.
        if (method == waitingFor && pendingId == pending->id())
            return;
        const QJsonObject params = message.value(QLatin1String("params")).toObject();
        // The two handshakes carry the version in different places: initialize has it directly in
        // params, other requests in params._meta.
        const QString version = method == QLatin1String("initialize")
            ? params.value(QLatin1String("protocolVersion")).toString()
            : params.value(QLatin1String("_meta")).toObject().value(QLatin1String("io.modelcontextprotocol/protocolVersion")).toString();
        note(QStringLiteral("-> %1 (protocol %2)").arg(method, version));
        waitingFor = method;
        pendingId = pending->id();
    });
    connect(client, &McpProtocolClient::notificationReceived, this, &ClientSession::slotNotification);
    connect(client, &McpProtocolClient::serverRequestAnswered, this, &ClientSession::slotServerRequest);
    note(QStringLiteral("* Connecting to %1").arg(options.description));
    McpProtocolReply *reply = client->connectToServer();
    // Passes the current step instead of a fixed one, so a started() that arrived during
    // connectToServer() is not undone. If connecting failed at once, step is already Ending and
    // waitFor() does nothing.
    waitFor(step, reply, reply->method());
}

// Gives running waits more time while a person is being asked something. The notification timer is
// only ever lengthened: with 2000 ms left and 60000 asked for it restarts at 60000, with 90000
// left it keeps its 90000.
void ClientSession::waitForUser(int milliseconds)
{
    client->extendTimeouts(milliseconds);
    if (notificationTimer.isActive())
        notificationTimer.start(qMax(notificationTimer.remainingTime(), milliseconds));
}

void ClientSession::slotStarted()
{
    // Moves on from Connecting only, so a started() that comes later cannot throw a running
    // session back to an earlier step.
    if (step != Step::Connecting)
        return;
    step = Step::Initializing;
    // The transcript line of the first request comes as it is sent (messageSent).
    waitingFor.clear();
}

// There is one slot for the awaited reply, so a new call replaces the previous one. The id is kept
// apart from the reply because slotAnswered() clears pending before slotTimeout() puts the id into
// its message.
void ClientSession::waitFor(Step next, McpProtocolReply *reply, const QString &what)
{
    if (step == Step::Ending)
        return; // sending failed at once
    step = next;
    pending = reply;
    pendingId = reply->id();
    waitingFor = what;
    connect(reply, &McpProtocolReply::finished, this, &ClientSession::slotAnswered);
}

void ClientSession::slotAnswered()
{
    McpProtocolReply *reply = pending.data();
    // A finished() from a reply that is no longer the awaited one is ignored, as is whatever
    // finishes after the run has ended.
    if (step == Step::Ending || !reply || reply != sender())
        return;
    // Cleared before the answer is handled, since the code below may register the next reply
    // through waitFor(). Deletion is deferred because this runs inside the reply's own signal and
    // the reply is still read further down.
    pending = nullptr;
    reply->deleteLater();
    // The client's time-out takes the same path as the notification timer and the transport's
    // time-out, so all three end with the TimedOut status.
    if (reply->errorCode() == McpProtocolReply::TimedOut) {
        slotTimeout();
        return;
    }
    endProgress();
    // An initialize that failed but still has a result means the server did answer, with a version
    // the client rejected. This and the next two checks must come before the general one, which
    // would report ErrorAnswer instead of CouldNotConnect.
    if (reply->hasError() && reply->method() == QLatin1String("initialize") && !reply->result().isEmpty()) {
        fail(CouldNotConnect, QStringLiteral("could not connect to %1: the server answered protocol version '%2', which pelva-client does not speak")
                                  .arg(options.target, reply->result().value(QLatin1String("protocolVersion")).toString()));
        return;
    }
    if (reply->hasError() && reply->method() == QLatin1String("server/discover")
        && reply->errorCode() == -32022) {
        // The error data lists the versions the server accepts; they are shown so that the user
        // can see the mismatch.
        QStringList listed;
        for (const QJsonValue &version : reply->errorData().toObject().value(QLatin1String("supported")).toArray())
            listed.append(version.toString());
        fail(CouldNotConnect, QStringLiteral("could not connect to %1: the server speaks protocol versions %2, none of which pelva-client speaks")
                                  .arg(options.target, listed.join(QStringLiteral(", "))));
        return;
    }
    // The transport could not carry server/discover and the client did not
    // fall back (refused authorization, a failing server): no connection.
    if (reply->hasError() && reply->method() == QLatin1String("server/discover") && reply->errorCode() == -32000) {
        fail(CouldNotConnect, QStringLiteral("could not connect to %1: %2").arg(options.target, failureDetail(reply->errorMessage())));
        return;
    }
    if (reply->hasError()) {
        note(QStringLiteral("<- error %1: %2").arg(reply->errorCode()).arg(reply->errorMessage()));
        fail(ErrorAnswer, QStringLiteral("%1: the server answered with error %2: %3").arg(waitingFor).arg(reply->errorCode()).arg(reply->errorMessage()));
        return;
    }
    const QJsonObject result = reply->result();

    switch (step) {
    // Connecting is handled like Initializing, so an answer does not depend on started() having
    // been seen first.
    case Step::Connecting:
    case Step::Initializing: {
        const QJsonObject info = client->serverInfo();
        note(QStringLiteral("<- server %1 %2, protocol %3")
                 .arg(info.value(QLatin1String("name")).toString(), info.value(QLatin1String("version")).toString(), client->protocolVersion()));
        if (!client->isStateless()) {
            note(QStringLiteral("-> notifications/initialized"));
        } else {
            // A stateless server logs to a request only at the level that
            // request names; ask for everything, as a session without a
            // logging/setLevel gets it.
            McpProtocolReply *level = client->setLoggingLevel(QStringLiteral("debug"));
            // This reply is not passed to waitFor(), so the run neither waits for it nor fails
            // with it. It therefore has to delete itself when it finishes.
            connect(level, &McpProtocolReply::finished, level, &QObject::deleteLater);
        }
        note(QStringLiteral("-> tools/list"));
        waitFor(Step::ListingTools, client->listTools(), QStringLiteral("tools/list"));
        break;
    }
    case Step::ListingTools: {
        const QJsonArray tools = result.value(QLatin1String("tools")).toArray();
        note(QStringLiteral("<- %1 tool(s)").arg(tools.size()));
        for (const QJsonValue &tool : tools) {
            const QJsonObject object = tool.toObject();
            note(QStringLiteral("     %1: %2").arg(object.value(QLatin1String("name")).toString(),
                                                  object.value(QLatin1String("description")).toString()));
        }
        nextCall();
        break;
    }
    case Step::Calling: {
        // nextCall() has already moved callIndex past the call in progress: while the first call
        // runs, callIndex is 1 and its entry is at 0.
        const ToolCall &call = options.calls.at(callIndex - 1);
        const QString text = contentText(result);
        // A tool can fail inside an answer that is valid for the protocol, flagged by isError.
        // That ends the run with ErrorAnswer, and the remaining calls are not made.
        if (result.value(QLatin1String("isError")).toBool()) {
            note(QStringLiteral("<- %1 reported an error: %2").arg(call.name, text));
            fail(ErrorAnswer, QStringLiteral("tool %1 reported an error: %2").arg(call.name, text));
            return;
        }
        note(QStringLiteral("<- %1: %2").arg(call.name, text));
        nextCall();
        break;
    }
    case Step::WaitingForNotifications:
    case Step::Ending:
        break;
    }
}

void ClientSession::slotServerRequest(const QJsonObject &request, const QJsonObject &answer)
{
    // This client offers no capabilities: the client answers ping and refuses the rest.
    const QString method = request.value(QLatin1String("method")).toString();
    // The answer has already been decided when this runs; it only adds two lines to the
    // transcript.
    note(QStringLiteral("<- request %1").arg(method));
    if (answer.contains(QLatin1String("result")))
        note(QStringLiteral("-> %1 answered").arg(method));
    else
        note(QStringLiteral("-> %1 refused: method not found").arg(method));
}

void ClientSession::slotNotification(const QString &method, const QJsonObject &params)
{
    if (step == Step::Ending)
        return;
    // Progress carrying the current call's token is left out of the transcript, but it still
    // reaches the counter below.
    if (method == QLatin1String("notifications/progress") && !progressToken.isEmpty()
        && params.value(QLatin1String("progressToken")).toString() == progressToken) {
        // Shown by the call's progress(), on standard error only.
    } else if (method == QLatin1String("notifications/message")) {
        note(QStringLiteral("<- %1 (%2): %3").arg(method, params.value(QLatin1String("level")).toString(),
                                                 jsonText(params.value(QLatin1String("data")))));
    } else {
        note(QStringLiteral("<- %1 %2").arg(method, QString::fromUtf8(HostUtils::compact(params))));
    }
    // Notifications count from any step before the end. If three are wanted and two arrive during
    // the calls, only one more is waited for.
    ++notificationsSeen;
    // Reaching the number earlier must not end the run, because calls may be outstanding;
    // nextCall() compares the counts once the last call is done.
    if (step == Step::WaitingForNotifications && notificationsSeen >= options.notificationsWanted)
        end(Success);
}

void ClientSession::nextCall()
{
    if (callIndex < options.calls.size()) {
        const ToolCall &call = options.calls.at(callIndex++);
        QJsonObject params{{key("name"), call.name}, {key("arguments"), call.arguments}};
        // Each call gets its own token. Since callIndex was just incremented, the first call uses
        // pelva-client-1, and late progress of an earlier call no longer matches.
        progressToken.clear();
        if (options.progress) {
            progressToken = QStringLiteral("pelva-client-%1").arg(callIndex);
            params.insert(key("_meta"), QJsonObject{{key("progressToken"), progressToken}});
        }
        note(QStringLiteral("-> tools/call %1 %2").arg(call.name, QString::fromUtf8(HostUtils::compact(call.arguments))));
        McpProtocolReply *reply = client->sendRequest(QStringLiteral("tools/call"), params);
        // Shown on standard error only: a bar redrawn in place must not be broken by transcript lines.
        connect(reply, &McpProtocolReply::progress, this, &ClientSession::showProgress);
        waitFor(Step::Calling, reply, QStringLiteral("tools/call %1").arg(call.name));
        return;
    }
    // Reached when no calls are left, also when none were requested. With no notifications wanted,
    // or enough already seen, the run succeeds right away.
    if (notificationsSeen < options.notificationsWanted) {
        step = Step::WaitingForNotifications;
        waitingFor = QStringLiteral("server notifications");
        notificationTimer.start(options.timeoutMs);
        return;
    }
    end(Success);
}

// The order of the checks decides the message: first the failure that has a fallback, then
// time-outs, then an ended child process, and last the general connection errors.
void ClientSession::slotError(const QString &text)
{
    // A server of the older revisions may refuse or ignore server/discover
    // (an HTTP 4xx, no answer): the client then falls back to initialize.
    if (step == Step::Initializing && options.revision == McpProtocolClient::AutomaticRevision && pending
        && pending->method() == QLatin1String("server/discover")) {
        // Not a message of the server: the transport's news.
        note(QStringLiteral("* server/discover failed: %1").arg(failureDetail(text)));
        return;
    }
    // The transport's own time-out of the pending request: the same news as ours.
    if (text == McpClientUtils::timeoutText() && pending) {
        slotTimeout();
        return;
    }
    // Decides the exit status: up to the end of the handshake a failure means CouldNotConnect,
    // from listing the tools on it means ConnectionLost.
    const bool connected = step != Step::Connecting && step != Step::Initializing;
    if (options.transport == Transport::Stdio && serverHasEnded()) {
        // The transport fails what was outstanding before it says the server
        // ended; how the server ended is the news.
        fail(connected ? ConnectionLost : CouldNotConnect, serverEndedText());
        return;
    }
    if (!connected && options.transport == Transport::Stdio && step == Step::Connecting) {
        // The library's text names the command and what to check.
        fail(CouldNotConnect, text);
    }
    else if (!connected)
        fail(CouldNotConnect, QStringLiteral("could not connect to %1: %2").arg(options.target, failureDetail(text)));
    else
        fail(ConnectionLost, QStringLiteral("lost the connection to %1 during %2: %3").arg(options.target, waitingFor, failureDetail(text)));
}

// Always a failure, since end() disconnects this slot before it stops the transport: a finished()
// that arrives here was not asked for by the session.
void ClientSession::slotFinished()
{
    const bool connected = step != Step::Connecting && step != Step::Initializing;
    const QString text = options.transport == Transport::Stdio
        ? serverEndedText()
        : QStringLiteral("the connection to %1 ended before the answer to %2").arg(options.target, waitingFor);
    fail(connected ? ConnectionLost : CouldNotConnect, text);
}

bool ClientSession::serverHasEnded() const
{
    const QProcess *process = transport->findChild<QProcess *>();
    // NotRunning is also the state of a process that failed to start, which must not be reported
    // as a server that ended. Without a QProcess below the transport the answer is no.
    return process && process->state() == QProcess::NotRunning && process->error() != QProcess::FailedToStart;
}

QString ClientSession::serverEndedText() const
{
    const QProcess *process = transport->findChild<QProcess *>();
    QString how;
    // The crash check comes first because an exit code is only meaningful after a normal exit.
    // Without a process the text simply leaves out how the server ended.
    if (process && process->exitStatus() == QProcess::CrashExit)
        how = QStringLiteral(" (it crashed)");
    else if (process)
        how = QStringLiteral(" (exit status %1)").arg(process->exitCode());
    return QStringLiteral("the server '%1' ended%2 before answering %3").arg(options.target, how, waitingFor);
}

// Looks for the most telling explanation in turn: an HTTP error status, a failed TLS handshake,
// the library's expired-session text, and finally the given text unchanged.
QString ClientSession::failureDetail(const QString &text) const
{
    // The library names what went wrong in Qt's words; the HTTP status, when
    // there was one, says more to someone connecting.
    const bool connected = step != Step::Connecting && step != Step::Initializing;
    const QList<QNetworkReply *> replies = transport->findChildren<QNetworkReply *>();
    for (const QNetworkReply *reply : replies) {
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        // A reply that never received an HTTP response has no status attribute, which reads as 0
        // and is skipped here; the certificate check below looks at such replies again.
        if (reply->error() == QNetworkReply::NoError || status < 300)
            continue;
        // User name and password are removed from the URL, because the text ends up on standard
        // error.
        const QString url = reply->url().toString(QUrl::RemoveUserInfo);
        // After initialize, a 404 means the session is gone, not the URL.
        const QString meaning = connected && status == 404
            ? QStringLiteral("the server ended the session (it may have restarted); run again for a new one")
            : McpClientUtils::httpStatusMeaning(status);
        const QString what = QStringLiteral("%1: %2").arg(status).arg(meaning);
        // The legacy transport posts to another URL than the one given.
        return url == options.target ? what : QStringLiteral("%1 (at %2)").arg(what, url);
    }
    for (const QNetworkReply *reply : replies) {
        if (reply->error() != QNetworkReply::SslHandshakeFailedError)
            continue;
        const QString hint = options.caCertificateGiven
            ? QStringLiteral("check that --ca-cert names the authority that signed the server's certificate")
            : QStringLiteral("for a server with a private certificate authority, give it with --ca-cert FILE");
        return QStringLiteral("the server's certificate is not trusted (%1): %2").arg(hint, text);
    }
    // Compared with the library's translated string, so the match also holds when messages are not
    // in English.
    if (connected && text == TextLorvaneMcpProtocolCore::McpTranslation::translate("Session expired. Client must be restarted."))
        return QStringLiteral("404: the server ended the session (it may have restarted); run again for a new one");
    return text;
}

// Reached from the notification timer, from a reply that timed out and from the transport's
// time-out text. The step selects the wording; dividing by 1000.0 keeps fractions, so 1500 ms
// reads as 1.5 s.
void ClientSession::slotTimeout()
{
    endProgress();
    if (step == Step::WaitingForNotifications) {
        fail(TimedOut, QStringLiteral("timed out: %1 of %2 server notifications arrived within %3 s")
                           .arg(notificationsSeen).arg(options.notificationsWanted).arg(options.timeoutMs / 1000.0));
    } else if (step == Step::Connecting) {
        fail(TimedOut, QStringLiteral("timed out: no connection to %1 within %2 s").arg(options.target).arg(options.timeoutMs / 1000.0));
    } else {
        fail(TimedOut, QStringLiteral("timed out: no answer to %1 (id %2) from %3 within %4 s")
                           .arg(waitingFor, idText(pendingId), options.target).arg(options.timeoutMs / 1000.0));
    }
}

void ClientSession::showProgress(double progress, double total, const QString &text)
{
    // The cut to 60 characters helps the redrawn line fit into one terminal row; a wrapped line
    // could not be erased as a whole.
    const QString message = text.left(60);
    const QString amount = total >= 0 ? QStringLiteral("%1/%2").arg(progress).arg(total) : QString::number(progress);
    // When standard error is a file or a pipe, each report becomes an ordinary line, as control
    // sequences would only clutter it.
    if (!isatty(fileno(stderr))) {
        HostUtils::printError(QStringLiteral("pelva-client: progress %1 %2").arg(amount, message).trimmed());
        return;
    }
    // One line redrawn in place: a bar when the total is known.
    constexpr int width = 30;
    QString bar;
    // Requiring a positive total also avoids dividing by zero. At 5 of 20, 30 * 5 / 20 is 7.5, cut
    // to 7, giving 7 hashes and 23 dots; progress beyond the total is held at 30.
    if (total > 0) {
        const int filled = qBound(0, int(width * progress / total), width);
        bar = QStringLiteral("[%1%2] ").arg(QString(filled, QLatin1Char('#')), QString(width - filled, QLatin1Char('.')));
    }
    // The carriage return goes back to the first column and ESC[K erases the old text, so a
    // shorter line leaves no remains. No newline is written, which is why endProgress() must run
    // before other output.
    const QByteArray line = QStringLiteral("\r\033[K%1%2 %3").arg(bar, amount, message).toLocal8Bit();
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    std::fflush(stderr);
    progressLineOpen = true;
}

void ClientSession::endProgress()
{
    // Does nothing unless a redrawn line is open, so callers may call it repeatedly without
    // producing blank lines.
    if (!progressLineOpen)
        return;
    progressLineOpen = false;
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

void ClientSession::note(const QString &line)
{
    if (!options.json)
        HostUtils::printOut(line);
}

void ClientSession::fail(ExitStatus status, const QString &text)
{
    // The first failure wins. end() has the same guard, but without this one a later failure would
    // still print its message.
    if (step == Step::Ending)
        return;
    endProgress();
    // The server's own lines on standard error were shown as they came; one it
    // did not end is shown now, as it may say why it gave up.
    const QString unfinished = options.transport == Transport::Stdio && (status == CouldNotConnect || status == ConnectionLost)
        ? LogCapture::unfinishedServerLine()
        : QString();
    if (!unfinished.isEmpty())
        HostUtils::printError(unfinished);
    HostUtils::printError(QStringLiteral("pelva-client: %1").arg(text));
    end(status);
}

void ClientSession::end(ExitStatus status)
{
    if (step == Step::Ending)
        return;
    // Set before the transport is stopped, because stopping can finish the pending reply, whose
    // connection to slotAnswered() is not removed below; the step makes that slot return.
    step = Step::Ending;
    notificationTimer.stop();
    // What stopping reports (a cancelled stream, finished(), the replies it
    // ends) is not news.
    disconnect(transport, nullptr, this, nullptr);
    disconnect(client, nullptr, this, nullptr);
    transport->stop();
    // Failures have printed their message in fail(), so only success gets a closing line.
    if (status == Success)
        note(QStringLiteral("* Done"));
    // Let the session's DELETE reach the server before the program ends.
    HostUtils::whenNetworkIdle(transport, 3000, [this, status] { Q_EMIT done(status); });
}
