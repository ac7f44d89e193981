#include "mcpclientstdio.h"

#include "mcpclientstdioplugininterface.h"
#include "pelvaclientlog.h"

#include "mcpargumentsplitter.h"
#include "mcptranslation.h"

#include <QJsonDocument>
#include <QPointer>
#include <QProcessEnvironment>

using TextLorvaneMcpProtocolCore::McpArgumentSplitter;
using TextLorvaneMcpProtocolCore::McpTranslation;

/*!
    \class McpClientStdio
    \brief Client transport that runs an MCP server as a child process.

    The child is started with the configured program and argument list, never
    through a shell. Each message goes to the child's standard input as one
    line of compact JSON; each line of its standard output that holds a JSON
    object is delivered through received(). Standard error is only logged.

    The transport counts as running while the child is starting or running.
*/

namespace {
bool isWhiteSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

constexpr int closeInputWait = 500;
constexpr int terminateWait = 1000;
constexpr int killWait = 1000;
}

McpClientStdio::McpClientStdio(McpClientStdioPluginInterface *pluginInterface, QObject *parent)
    : TextLorvaneMcpProtocolCore::McpBase(parent)
    , process(new QProcess(this))
    , pluginInterface(pluginInterface)
{
    process->setProcessChannelMode(QProcess::SeparateChannels);
    connect(process, &QProcess::errorOccurred, this, &McpClientStdio::slotProcessError);
    connect(process, &QProcess::started, this, &McpClientStdio::started);
    // Exit code and status do not matter to the host: the child has ended.
    connect(process, &QProcess::finished, this, &McpClientStdio::finished);
    connect(process, &QProcess::readyReadStandardOutput, this, &McpClientStdio::slotReadStandardOutput);
    connect(process, &QProcess::readyReadStandardError, this, &McpClientStdio::slotReadStandardError);
}

/*!
    Ends a running child without emitting anything.
*/
McpClientStdio::~McpClientStdio()
{
    process->disconnect(this);
    stopProcess();
}

bool McpClientStdio::isRunning() const
{
    return process->state() != QProcess::NotRunning;
}

/*!
    Starts the configured command. started() follows once the child runs;
    a child that cannot be started yields error() and finished().
*/
void McpClientStdio::connection()
{
    if (isRunning()) {
        qCWarning(LORVANE_PELVACLIENT_LIB_LOG) << "Client already started:" << process->program();
        return;
    }

    const TextLorvaneMcpProtocolCore::McpProtocolSettings settings = pluginInterface->protocolSettings();
    if (settings.command().isEmpty()) {
        qCWarning(LORVANE_PELVACLIENT_LIB_LOG) << "Impossible to start client. Command is empty.";
        Q_EMIT error(McpTranslation::translate("Impossible to start client. Command is empty."));
        return;
    }

    bool argumentsValid = false;
    const QStringList arguments = McpArgumentSplitter::split(settings.arguments(), &argumentsValid);
    if (!argumentsValid) {
        qCWarning(LORVANE_PELVACLIENT_LIB_LOG) << "Impossible to start client. Invalid arguments:" << settings.arguments();
        Q_EMIT error(McpTranslation::translate("Impossible to start client. Arguments are invalid."));
        Q_EMIT finished();
        return;
    }

    buffer.clear();
    lineStart = 0;
    scanned = 0;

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

    qCDebug(LORVANE_PELVACLIENT_LIB_LOG) << "Starting" << process->program() << "with" << arguments.size() << "arguments";
    process->start(QIODevice::ReadWrite);
}

/*!
    Closes the child's standard input and waits for it to end, then terminates
    it, then kills it. Blocks for at most 2.5 s; finished() is emitted before
    this returns when the child ends.
*/
void McpClientStdio::stop()
{
    stopProcess();
}

void McpClientStdio::stopProcess()
{
    if (process->state() == QProcess::NotRunning)
        return;
    stopping = true;
    process->closeWriteChannel();
    if (!process->waitForFinished(closeInputWait)) {
        process->terminate();
        if (!process->waitForFinished(terminateWait)) {
            process->kill();
            process->waitForFinished(killWait);
        }
    }
    stopping = false;
}

/*!
    Writes \a message to the child's standard input as one line of compact JSON.
*/
void McpClientStdio::send(const QJsonObject &message)
{
    if (!isRunning()) {
        qCWarning(LORVANE_PELVACLIENT_LIB_LOG) << "Impossible to send message. Client is not running." << message;
        Q_EMIT error(McpTranslation::translate("Impossible to send message. Client is not running."));
        return;
    }

    QByteArray line = QJsonDocument(message).toJson(QJsonDocument::Compact);
    qCDebug(LORVANE_PELVACLIENT_LIB_LOG) << " send " << line;
    line.append('\n');
    if (process->write(line) == -1) {
        qCWarning(LORVANE_PELVACLIENT_LIB_LOG) << "Impossible to send message:" << process->errorString();
        Q_EMIT error(process->errorString());
    }
}

/*!
    Delivers every complete line of the child's standard output. Only the
    bytes that arrived since the last read are searched for a newline, and
    each line is parsed where it lies in the buffer, so a large message is
    neither rescanned nor copied before parsing.

    The read position lives in members and moves past a line before it is
    delivered: a handler that stops the child makes QProcess read its last
    output inside the wait, and that nested call carries on where this one
    stands, so every line is delivered once and in order.
*/
void McpClientStdio::slotReadStandardOutput()
{
    buffer.append(process->readAllStandardOutput());
    const QPointer<McpClientStdio> guard(this);
    for (;;) {
        const qsizetype newline = buffer.indexOf('\n', scanned);
        if (newline < 0)
            break;

        qsizetype begin = lineStart;
        qsizetype end = newline;
        while (begin < end && isWhiteSpace(buffer.at(begin)))
            ++begin;
        while (end > begin && isWhiteSpace(buffer.at(end - 1)))
            --end;
        if (begin == end) {
            lineStart = scanned = newline + 1;
            continue;
        }

        QJsonDocument document;
        bool valid = false;
        {
            // Parsed where it lies: a view, not a copy, of the buffer.
            const QByteArray line = QByteArray::fromRawData(buffer.constData() + begin, end - begin);
            QJsonParseError parseError;
            document = QJsonDocument::fromJson(line, &parseError);
            valid = parseError.error == QJsonParseError::NoError && document.isObject();
            if (!valid)
                qCWarning(LORVANE_PELVACLIENT_LIB_LOG) << "Invalid json received:" << line << parseError.errorString();
        }

        lineStart = scanned = newline + 1;
        if (lineStart == buffer.size()) {
            // Nothing follows: give the bytes back before the host handles a
            // possibly large message.
            buffer.clear();
            lineStart = scanned = 0;
        }
        if (!valid)
            continue;

        qCDebug(LORVANE_PELVACLIENT_LIB_LOG) << " received " << document;
        Q_EMIT received(document.object());
        if (!guard)
            return;
    }

    // Drop the delivered lines in one step; clear() also gives back the
    // memory of a large message.
    if (lineStart >= buffer.size())
        buffer.clear();
    else if (lineStart > 0)
        buffer.remove(0, lineStart);
    lineStart = 0;
    scanned = buffer.size();

    if (buffer.size() > MaximumLineSize) {
        qCWarning(LORVANE_PELVACLIENT_LIB_LOG) << "Message too big, drop it";
        buffer.clear();
        scanned = 0;
        Q_EMIT error(McpTranslation::translate("Message received from server is too big."));
    }
}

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
    Q_EMIT error(process->errorString());
    if (processError == QProcess::FailedToStart)
        Q_EMIT finished();
}
