#include "mcpserverstdio.h"

#include "mcpjsonwriter_p.h"
#include "mcplimits.h"
#include "mcpstdiolineframer_p.h"
#include "mcptranslation_p.h"
#include "pelvaserverlog.h"
#include "pelvaserverlog_p.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QSocketNotifier>

#include <limits>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <unistd.h>
#endif

using TextLorvaneMcpProtocolCore::McpTranslation;

namespace {
// Bytes asked for by one read of standard input.
constexpr qsizetype readChunkSize = 65536;
// Up to this size the buffer of the written line is kept between messages.
constexpr qsizetype keptOutputCapacity = 256 * 1024;
}

McpServerStdio::McpServerStdio(QObject *parent)
    : TextLorvaneMcpProtocolCore::McpBase(parent)
    , buffer(std::make_unique<TextLorvaneMcpProtocolCore::McpStdioLineFramer>(
          qsizetype(TextLorvaneMcpProtocolCore::McpLimits::DefaultMaximumMessageSize)))
{
}

McpServerStdio::~McpServerStdio()
{
    if (notifier)
        notifier->setEnabled(false);
}

void McpServerStdio::connection()
{
    if (running) {
        qCWarning(LORVANE_PELVASERVER_LIB_LOG) << "Server already started";
        return;
    }
#ifdef Q_OS_UNIX
    // Unbuffered on the descriptor itself: send() never flushes, and every
    // message has to reach the peer as soon as it is written.
    if (!output.isOpen()
        && !output.open(STDOUT_FILENO, QIODevice::WriteOnly | QIODevice::Unbuffered, QFileDevice::DontCloseHandle)) {
        const QString text = output.errorString();
        qCWarning(LORVANE_PELVASERVER_LIB_LOG) << "Impossible to open standard output:" << text;
        Q_EMIT error(text);
        Q_EMIT finished();
        return;
    }
    if (!notifier) {
        notifier = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, this);
        connect(notifier, &QSocketNotifier::activated, this, &McpServerStdio::slotReadStandardInput);
    }
    notifier->setEnabled(true);
    peerGone = false;
    running = true;
    Q_EMIT started();
#else
    qCWarning(LORVANE_PELVASERVER_LIB_LOG) << "Stdio server is not supported on this platform";
    Q_EMIT error(McpTranslation::translate("Stdio server is not supported on this platform."));
    Q_EMIT finished();
#endif
}

bool McpServerStdio::isRunning() const
{
    return running;
}

qint64 McpServerStdio::maximumMessageSize() const
{
    return buffer->maximumLineSize();
}

void McpServerStdio::setMaximumMessageSize(qint64 bytes)
{
    if (bytes < 1) {
        refuseSetting("maximumMessageSize", bytes);
        return;
    }
    buffer->setMaximumLineSize(qsizetype(qMin<qint64>(bytes, std::numeric_limits<qsizetype>::max())));
}

void McpServerStdio::slotReadStandardInput()
{
#ifdef Q_OS_UNIX
    // Read straight into the framer: a large message is copied only by the kernel.
    const ssize_t count = ::read(STDIN_FILENO, buffer->appendSpace(readChunkSize), size_t(readChunkSize));
    const int readError = errno;
    buffer->commitAppend(count > 0 ? qsizetype(count) : 0);

    if (count > 0) {
        processBuffer();
        return;
    }
    if (count < 0 && (readError == EINTR || readError == EAGAIN || readError == EWOULDBLOCK))
        return;
    // End of file, or a descriptor that cannot be read: either stays readable
    // for ever, so the notifier must not fire again.
    notifier->setEnabled(false);
    peerGone = true;
    const QPointer<McpServerStdio> guard(this);
    if (count < 0) {
        const QString text = qt_error_string(readError);
        qCWarning(LORVANE_PELVASERVER_LIB_LOG) << "Impossible to read standard input:" << text;
        Q_EMIT error(text);
    } else {
        qCDebug(LORVANE_PELVASERVER_LIB_LOG) << "End of standard input";
        // A client may end its last message with the input instead of a
        // newline; it is still a whole message.
        const QByteArrayView last = buffer->unterminatedLine();
        if (running && !last.isEmpty())
            processLine(last);
    }
    if (guard)
        stop();
#endif
}

void McpServerStdio::processBuffer()
{
    const QPointer<McpServerStdio> guard(this);
    QByteArrayView line;
    while (running) {
        const auto result = buffer->next(&line);
        if (result == TextLorvaneMcpProtocolCore::McpStdioLineFramer::Result::NoLine)
            break;
        if (result == TextLorvaneMcpProtocolCore::McpStdioLineFramer::Result::LineTooLong) {
            qCWarning(LORVANE_PELVASERVER_LIB_LOG) << "Message too big, drop it";
            Q_EMIT error(McpTranslation::translate("Message received from client is too big."));
        } else {
            processLine(line);
        }
        if (!guard)
            return;
    }
}

/*
    Parses one line and delivers what it holds. The line is parsed before
    anything is emitted, so a handler may stop or feed the server again.
*/
void McpServerStdio::processLine(QByteArrayView line)
{
    QJsonParseError parseError{};
    // Parsed in place: no copy of the line, however long it is.
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromRawData(line.data(), line.size()), &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        qCWarning(LORVANE_PELVASERVER_LIB_LOG) << "Invalid json received:" << parseError.errorString();
        return;
    }
    if (document.isObject()) {
        qCDebug(LORVANE_PELVASERVER_LIB_LOG) << " received " << document;
        Q_EMIT received(document.object());
    } else if (document.isArray()) {
        const QPointer<McpServerStdio> guard(this);
        const QJsonArray batch = document.array();
        for (const QJsonValue &element : batch) {
            if (!guard || !running)
                return;
            if (element.isObject())
                Q_EMIT received(element.toObject());
        }
    }
}

void McpServerStdio::send(const QJsonObject &message)
{
    if (!canSend())
        return;
    // Written into a buffer that keeps its capacity: a stream of messages of
    // similar size allocates nothing per message for its text.
    outgoing.resize(0);
    TextLorvaneMcpProtocolCore::McpJsonWriter::appendCompact(outgoing, message);
    writeOutgoing();
}

void McpServerStdio::sendResponseText(const std::function<void(QByteArray &)> &write)
{
    if (!canSend())
        return;
    outgoing.resize(0);
    write(outgoing);
    writeOutgoing();
}

bool McpServerStdio::canSend()
{
    if (running)
        return true;
    if (peerGone) {
        // The host learnt from finished(); a burst it has not stopped yet
        // must not turn into a warning per message.
        qCDebug(LORVANE_PELVASERVER_LIB_LOG) << "Peer gone, message dropped";
        return false;
    }
    qCWarning(LORVANE_PELVASERVER_LIB_LOG) << "Server not started. Can't send message";
    Q_EMIT error(McpTranslation::translate("Server is not started."));
    return false;
}

void McpServerStdio::writeOutgoing()
{
    outgoing += '\n';
    qCDebug(LORVANE_PELVASERVER_LIB_LOG) << " send " << outgoing;
    const bool written = output.write(outgoing) == outgoing.size();
    if (outgoing.capacity() > keptOutputCapacity)
        outgoing = QByteArray();
    if (!written) {
        // Part of a line may have gone out: the stream has lost its framing,
        // and a peer that went away will not come back.
        const QString text = output.errorString();
        qCWarning(LORVANE_PELVASERVER_LIB_LOG) << "Impossible to send message:" << text;
        peerGone = true;
        const QPointer<McpServerStdio> guard(this);
        Q_EMIT error(text);
        if (guard)
            stop();
    }
}

void McpServerStdio::stop()
{
    if (!running)
        return;
    notifier->setEnabled(false);
    buffer->clear();
    running = false;
    Q_EMIT finished();
}
