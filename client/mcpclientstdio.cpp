/*
 * Runs an MCP server as a child process and exchanges JSON messages with it, one per line, over
 * its standard input and output. A sent request leaves its id in a list until an answer, a
 * time-out or the end of the child removes it. A run counter, raised by each start and stop, lets
 * timers and queued calls notice that they belong to an earlier run and stay silent. Host slots
 * may stop or destroy the client, so code that goes on after emitting checks a guard pointer
 * first. On Unix the child leads its own process group, so its descendants can be ended too.
 */
#include "mcpclientstdio.h"

#include "mcpclientstdioplugininterface.h"
#include "mcpclientutils.h"
#include "pelvaclientlog.h"
#include "pelvaclientlog_p.h"

#include "mcpargumentsplitter.h"
#include "mcpjsonwriter_p.h"
#include "mcplimits.h"
#include "mcpstdiolineframer_p.h"
#include "mcptranslation_p.h"

#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QPointer>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QThread>
#include <QTimer>

#include <limits>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <csignal>
#include <unistd.h>
#endif
#ifdef Q_OS_LINUX
#include <sys/prctl.h>
#endif

using TextLorvaneMcpProtocolCore::McpArgumentSplitter;
using TextLorvaneMcpProtocolCore::McpTranslation;


namespace {
// Milliseconds stopProcess() blocks after closing the input, after asking the child to terminate
// and after killing it: at worst 500 + 1000 + 1000 = 2500, plus up to 1000 for leftover processes.
constexpr int closeInputWait = 500;
constexpr int terminateWait = 1000;
constexpr int killWait = 1000;
// How long processes the child left behind get to end on SIGTERM.
constexpr int leftoverWait = 1000;
// Late answers to requests that timed out are recognised among this many.
constexpr qsizetype maxExpiredRequests = 1024;

#ifdef Q_OS_UNIX
// Signal 0 delivers nothing and only tests for existence. EPERM means the group is there but may
// not be signalled, so it counts as existing.
bool groupExists(qint64 group)
{
    return ::kill(-pid_t(group), 0) == 0 || errno == EPERM;
}

void signalGroup(qint64 group, int signalNumber)
{
    // Zero must not get through: kill(0, ...) would signal the host's own process group.
    if (group > 0)
        ::kill(-pid_t(group), signalNumber);
}
#endif
}

McpClientStdio::McpClientStdio(McpClientStdioPluginInterface *pluginInterface, QObject *parent)
    : TextLorvaneMcpProtocolCore::McpBase(parent)
    , process(new QProcess(this))
    , pluginInterface(pluginInterface)
    , buffer(std::make_unique<TextLorvaneMcpProtocolCore::McpStdioLineFramer>(
          qsizetype(TextLorvaneMcpProtocolCore::McpLimits::DefaultMaximumMessageSize)))
{
    // Keeps stderr text out of stdout, where every line is parsed as JSON.
    process->setProcessChannelMode(QProcess::SeparateChannels);
    connect(process, &QProcess::errorOccurred, this, &McpClientStdio::slotProcessError);
    connect(process, &QProcess::started, this, [this] {
        // The child made itself a group leader before exec, so its pid is also the id of its
        // group.
        processGroup = process->processId();
        Q_EMIT started();
    });
    // Exit code and status do not matter to the host: the child has ended.
    connect(process, &QProcess::finished, this, &McpClientStdio::slotProcessFinished);
    connect(process, &QProcess::readyReadStandardOutput, this, &McpClientStdio::slotReadStandardOutput);
    connect(process, &QProcess::readyReadStandardError, this, &McpClientStdio::slotReadStandardError);
}

McpClientStdio::~McpClientStdio()
{
    // Disconnecting first keeps the waits in stopProcess() from running slots, and so emitting
    // signals, on an object being destroyed.
    process->disconnect(this);
    stopProcess();
}

// A child that is still starting counts as running, so send() accepts messages before started();
// failStart() answers those requests if the start fails.
bool McpClientStdio::isRunning() const
{
    return process->state() != QProcess::NotRunning;
}

void McpClientStdio::connection()
{
    if (isRunning()) {
        qCWarning(LORVANE_PELVACLIENT_LIB_LOG) << "Client already started:" << process->program();
        return;
    }

    // The new number silences time-outs and queued start failures of the previous run.
    ++run;
    outstandingRequests.clear();
    expiredRequests.clear();
    const TextLorvaneMcpProtocolCore::McpProtocolSettings settings = pluginInterface->protocolSettings();
    if (settings.command().isEmpty()) {
        qCWarning(LORVANE_PELVACLIENT_LIB_LOG) << "Impossible to start client. Command is empty.";
        failStart(McpTranslation::translate("Impossible to start client. Command is empty."));
        return;
    }

    bool argumentsValid = false;
    const QStringList arguments = McpArgumentSplitter::split(settings.arguments(), &argumentsValid);
    if (!argumentsValid) {
        qCWarning(LORVANE_PELVACLIENT_LIB_LOG) << "Impossible to start client. Invalid arguments:" << settings.arguments();
        failStart(McpTranslation::translate("Impossible to start client. Arguments are invalid."));
        return;
    }

    buffer->clear();
    // Must come before the start: the started handler overwrites processGroup, and processes left
    // by a child that ended by itself could then no longer be reached.
    endLeftovers();

    process->setProgram(settings.command());
    process->setArguments(arguments);

    // An empty value leaves the inherited variable as it is.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    const QMap<QString, QString> environments = settings.environments();
    for (auto it = environments.cbegin(); it != environments.cend(); ++it) {
        if (!it.value().isEmpty())
            environment.insert(it.key(), it.value());
    }
    process->setProcessEnvironment(environment);

#ifdef Q_OS_UNIX
    // Taken before the fork so that the child can compare it with getppid(): an orphaned child is
    // adopted by another process and sees a different number.
    const pid_t host = ::getpid();
    // Runs in the child between fork and exec: async-signal-safe calls only.
    process->setChildProcessModifier([host] {
        ::setpgid(0, 0);
#ifdef Q_OS_LINUX
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The host may have died before the request above took effect.
        if (::getppid() != host)
            ::_exit(127);
#else
        Q_UNUSED(host);
#endif
    });
#endif

    qCDebug(LORVANE_PELVACLIENT_LIB_LOG) << "Starting" << process->program() << "with" << arguments.size() << "arguments";
    process->start(QIODevice::ReadWrite);
}

void McpClientStdio::stop()
{
    stopProcess();
}

void McpClientStdio::stopProcess()
{
    // Raised before any waiting, so that time-outs and queued start failures of this run report
    // nothing once a stop has begun.
    ++run;
    outstandingRequests.clear();
    if (process->state() != QProcess::NotRunning) {
        stopping = true;
        // End of input is the gentle request to quit; terminating and killing follow only if the
        // child ignores it. The waits deliver QProcess signals from within, so finished() can
        // reach the host before this method returns.
        process->closeWriteChannel();
        if (!process->waitForFinished(closeInputWait)) {
            terminateChild(false);
            if (!process->waitForFinished(terminateWait)) {
                terminateChild(true);
                process->waitForFinished(killWait);
            }
        }
        stopping = false;
    }
    // Also reached when the child had already ended, since processes it started may still be
    // alive.
    endLeftovers();
}

void McpClientStdio::terminateChild(bool force)
{
#ifdef Q_OS_UNIX
    signalGroup(processGroup, force ? SIGKILL : SIGTERM);
#endif
    // The child itself too, should it have left its group.
    if (force)
        process->kill();
    else
        process->terminate();
}

void McpClientStdio::endLeftovers()
{
#ifdef Q_OS_UNIX
    // Taken and zeroed in one step, so a later call cannot signal a group id that the system has
    // since given to others.
    const qint64 group = std::exchange(processGroup, 0);
    if (group <= 0 || !groupExists(group))
        return;
    signalGroup(group, SIGTERM);
    QDeadlineTimer deadline(leftoverWait);
    // Polls every 10 ms and goes on as soon as the group is gone; only a group that outlasts the
    // deadline gets SIGKILL.
    while (groupExists(group) && !deadline.hasExpired())
        QThread::msleep(10);
    if (groupExists(group))
        signalGroup(group, SIGKILL);
#endif
}

void McpClientStdio::send(const QJsonObject &message)
{
    if (!isRunning()) {
        qCWarning(LORVANE_PELVACLIENT_LIB_LOG) << "Impossible to send message. Client is not running." << message;
        refuseUnsent(message, McpClientUtils::notReadyText());
        return;
    }

    const QByteArray line = TextLorvaneMcpProtocolCore::McpJsonWriter::compact(message, "\n");
    // Drops the trailing newline from the log text only.
    qCDebug(LORVANE_PELVACLIENT_LIB_LOG) << " send " << line.chopped(1);
    if (process->write(line) == -1) {
        qCWarning(LORVANE_PELVACLIENT_LIB_LOG) << "Impossible to send message:" << process->errorString();
        refuseUnsent(message, processFailureText());
        return;
    }
    // Recorded only once write() has accepted the line, so a refused request gets its one response
    // from refuseUnsent() and not a second one when the child ends.
    if (McpClientUtils::isRequest(message)) {
        const QJsonValue id = message.value(QLatin1String("id"));
        outstandingRequests.append(id);
        armTimeout(id);
    }
}

// Emits before send() returns. Notifications and responses get error() only; a request also gets
// an error response, unless the host's error() slot stopped, restarted or destroyed the client.
void McpClientStdio::refuseUnsent(const QJsonObject &message, const QString &text)
{
    const QPointer<McpClientStdio> guard(this);
    const quint64 current = run;
    Q_EMIT error(text);
    if (guard && current == run && McpClientUtils::isRequest(message))
        Q_EMIT received(McpClientUtils::createConnectionErrorResponse(message.value(QLatin1String("id")), text));
}

// Timers are not cancelled when an answer comes; on firing they find the id gone and do nothing.
// The limit is read here, so changing it affects only requests sent later.
void McpClientStdio::armTimeout(const QJsonValue &id)
{
    if (requestTimeoutMs <= 0)
        return;
    const quint64 armedRun = run;
    QTimer::singleShot(requestTimeoutMs, this, [this, id, armedRun] {
        // Answered, or ended with its run meanwhile.
        if (armedRun != run || !outstandingRequests.removeOne(id))
            return;
        qCWarning(LORVANE_PELVACLIENT_LIB_LOG) << "No answer in time. Request:" << id << "time-out:" << requestTimeoutMs;
        // Remembered so that slotReadStandardOutput() can drop the late answer. With 1024 ids
        // held, one more pushes out the oldest, whose late answer would then reach the host.
        expiredRequests.append(id);
        if (expiredRequests.size() > maxExpiredRequests)
            expiredRequests.removeFirst();
        const QString text = McpClientUtils::timeoutText();
        const QPointer<McpClientStdio> guard(this);
        Q_EMIT error(text);
        if (guard && armedRun == run)
            Q_EMIT received(McpClientUtils::createConnectionErrorResponse(id, text));
    });
}

// Reports from the event loop, so connection() returns before the host hears of the failure. With
// requests 1 and 2 waiting, the order is error(text), error and response for 1, error and response
// for 2, then finished(). A stop or new start in between ends the sequence.
void McpClientStdio::failStart(const QString &text)
{
    const QList<QJsonValue> ids = std::exchange(outstandingRequests, {});
    const quint64 failedRun = run;
    QMetaObject::invokeMethod(
        this,
        [this, ids, text, failedRun] {
            if (failedRun != run)
                return;
            const QPointer<McpClientStdio> guard(this);
            Q_EMIT error(text);
            const QString notReady = McpClientUtils::notReadyText();
            for (const QJsonValue &id : ids) {
                if (!guard || failedRun != run)
                    return;
                Q_EMIT error(notReady);
                if (!guard || failedRun != run)
                    return;
                Q_EMIT received(McpClientUtils::createConnectionErrorResponse(id, notReady));
            }
            if (guard && failedRun == run)
                Q_EMIT finished();
        },
        Qt::QueuedConnection);
}

void McpClientStdio::slotReadStandardOutput()
{
    buffer->append(process->readAllStandardOutput());
    const QPointer<McpClientStdio> guard(this);
    QByteArrayView line;
    // One read may hold several lines or only part of one; an incomplete line stays in the buffer
    // for the next read.
    for (;;) {
        const auto result = buffer->next(&line);
        if (result == TextLorvaneMcpProtocolCore::McpStdioLineFramer::Result::NoLine)
            return;
        if (result == TextLorvaneMcpProtocolCore::McpStdioLineFramer::Result::LineTooLong) {
            qCWarning(LORVANE_PELVACLIENT_LIB_LOG) << "Message too big, drop it";
            Q_EMIT error(McpTranslation::translate("Message received from server is too big."));
            if (!guard)
                return;
            continue;
        }

        QJsonParseError parseError;
        // Parsed where it lies: a view, not a copy, of the buffer.
        const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromRawData(line.data(), line.size()), &parseError);
        if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
            qCWarning(LORVANE_PELVACLIENT_LIB_LOG) << "Invalid json received:" << line << parseError.errorString();
            // A line that is not a JSON object is only logged; the host gets no error() for it.
            continue;
        }

        const QJsonObject message = document.object();
        // Only answers are matched; the server's own requests carry a method and go straight to
        // the host. If request 7 timed out, its id is in the expired list only: the first late
        // answer 7 is dropped and the id forgotten. An id still outstanding is looked up first, so
        // its answer gets through.
        if (!message.contains(QLatin1String("method")) && message.contains(QLatin1String("id"))) {
            const QJsonValue id = message.value(QLatin1String("id"));
            // The request already got its time-out error: one answer only.
            if (!outstandingRequests.removeOne(id) && expiredRequests.removeOne(id)) {
                qCDebug(LORVANE_PELVACLIENT_LIB_LOG) << "Late answer dropped:" << id;
                continue;
            }
        }
        qCDebug(LORVANE_PELVACLIENT_LIB_LOG) << " received " << document;
        Q_EMIT received(message);
        if (!guard)
            return;
    }
}

int McpClientStdio::requestTimeout() const
{
    return requestTimeoutMs;
}

void McpClientStdio::setRequestTimeout(int ms)
{
    if (ms < 0)
        return refuseSetting("requestTimeout", ms);
    requestTimeoutMs = ms;
}

qint64 McpClientStdio::maximumMessageSize() const
{
    return buffer->maximumLineSize();
}

void McpClientStdio::setMaximumMessageSize(qint64 bytes)
{
    if (bytes < 1)
        return refuseSetting("maximumMessageSize", bytes);
    // Clamped because qsizetype is narrower than qint64 on 32-bit platforms.
    buffer->setMaximumLineSize(qsizetype(qMin<qint64>(bytes, std::numeric_limits<qsizetype>::max())));
}

// Server diagnostics go to the debug log and are not passed to the host.
void McpClientStdio::slotReadStandardError()
{
    const QByteArray text = process->readAllStandardError();
    qCDebug(LORVANE_PELVACLIENT_LIB_LOG) << "stderr:" << text;
}

void McpClientStdio::slotProcessError(QProcess::ProcessError processError)
{
    if (stopping && processError == QProcess::Crashed) {
        // Our own terminate() or kill() ended the child: that is the stop the
        // host asked for, not a failure.
        qCDebug(LORVANE_PELVACLIENT_LIB_LOG) << "Child ended by stop:" << process->program();
        return;
    }
    qCWarning(LORVANE_PELVACLIENT_LIB_LOG) << process->errorString();
    // QProcess emits no finished() for a child that never started, so failStart() supplies it.
    // After a crash finished() still follows from QProcess.
    if (processError == QProcess::FailedToStart) {
        failStart(processFailureText());
        return;
    }
    Q_EMIT error(processFailureText());
}

// Says which command failed and what to check; Qt's text names only the
// system call ("execve: No such file or directory").
QString McpClientStdio::processFailureText() const
{
    const QString command = process->program();
    QString reason = process->errorString();
    // Cuts the system call name: "execve: No such file or directory" becomes "No such file or
    // directory".
    reason.remove(QRegularExpression(QStringLiteral("^[a-z_]+: ")));
    switch (process->error()) {
    case QProcess::FailedToStart:
        // Both values go into one arg() call, so a "%2" inside the command is not taken for a
        // placeholder.
        return McpTranslation::translate("Could not start the server command '%1': %2. Check that the program exists and may be executed.")
            .arg(command, reason);
    case QProcess::Crashed:
        return McpTranslation::translate("The server command '%1' crashed.", command);
    case QProcess::WriteError:
        return McpTranslation::translate("Could not write to the server command '%1': %2.").arg(command, reason);
    default:
        break;
    }
    return McpTranslation::translate("The server command '%1' failed: %2.").arg(command, reason);
}

void McpClientStdio::slotProcessFinished()
{
    const QPointer<McpClientStdio> guard(this);
    // During a stop the request list is already empty and stopProcess() deals with the group
    // itself.
    if (!stopping) {
        failOutstandingRequests();
        if (!guard)
            return;
#ifdef Q_OS_UNIX
        // What the child started dies with it; stop() escalates if need be.
        signalGroup(processGroup, SIGTERM);
#endif
    }
    // Comes after the failed requests, so the host has every answer owed before it hears of the
    // end. processGroup is kept for endLeftovers().
    Q_EMIT finished();
}

void McpClientStdio::failOutstandingRequests()
{
    // The list is emptied before emitting, so slots that call back into the client cannot disturb
    // the loop.
    const QList<QJsonValue> ids = std::exchange(outstandingRequests, {});
    if (ids.isEmpty())
        return;
    const QString text = McpTranslation::translate("Connection lost before receiving answer.");
    qCDebug(LORVANE_PELVACLIENT_LIB_LOG) << "Server ended with requests unanswered:" << ids.size();
    const QPointer<McpClientStdio> guard(this);
    for (const QJsonValue &id : ids) {
        Q_EMIT error(text);
        if (!guard)
            return;
        Q_EMIT received(McpClientUtils::createConnectionErrorResponse(id, text));
        if (!guard)
            return;
    }
}
