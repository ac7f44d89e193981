#include "mcpserverstdio.h"

#include "mcptranslation.h"
#include "pelvaserverlog.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QSocketNotifier>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <unistd.h>
#endif

using TextLorvaneMcpProtocolCore::McpTranslation;

/*!
    \class McpServerStdio
    \brief MCP over standard input and output: one compact JSON message per
    line in each direction.

    Incoming bytes are framed into lines; each line is parsed on its own, so a
    malformed line costs only itself. A line holding a JSON array is a batch:
    its objects are delivered one by one. A received() handler may call stop(),
    which ends delivery at once, also in the middle of a batch.

    When the peer closes our standard input the server stops as stop() does.
*/

namespace {
// Longest incomplete line kept while waiting for its newline.
constexpr qsizetype maximumLineSize = 67108864;
// Bytes asked for by one read of standard input.
constexpr qsizetype readChunkSize = 65536;
constexpr qsizetype keptBufferCapacity = 4 * readChunkSize;
}

McpServerStdio::McpServerStdio(QObject *parent)
    : TextLorvaneMcpProtocolCore::McpBase(parent)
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

void McpServerStdio::slotReadStandardInput()
{
#ifdef Q_OS_UNIX
    // Read straight into the tail of the buffer: a large message is copied
    // once, not once per chunk.
    const qsizetype oldSize = buffer.size();
    buffer.resize(oldSize + readChunkSize);
    const ssize_t count = ::read(STDIN_FILENO, buffer.data() + oldSize, size_t(readChunkSize));
    const int readError = errno;
    buffer.resize(oldSize + qMax<qsizetype>(count, 0));

    if (count > 0) {
        processBuffer();
        return;
    }
    if (count < 0 && (readError == EINTR || readError == EAGAIN || readError == EWOULDBLOCK))
        return;
    // End of file, or a descriptor that cannot be read: either stays readable
    // for ever, so the notifier must not fire again.
    notifier->setEnabled(false);
    if (count < 0) {
        const QString text = qt_error_string(readError);
        qCWarning(LORVANE_PELVASERVER_LIB_LOG) << "Impossible to read standard input:" << text;
        const QPointer<McpServerStdio> guard(this);
        Q_EMIT error(text);
        if (!guard)
            return;
    } else {
        qCDebug(LORVANE_PELVASERVER_LIB_LOG) << "End of standard input";
    }
    stop();
#endif
}

void McpServerStdio::processBuffer()
{
    while (running) {
        const qsizetype newline = buffer.indexOf('\n', scanned);
        if (newline < 0) {
            scanned = buffer.size();
            break;
        }
        const QByteArrayView line = QByteArrayView(buffer).sliced(consumed, newline - consumed).trimmed();
        const bool emptyLine = line.isEmpty();
        QJsonParseError parseError{};
        // Parsed in place: no copy of the line, however long it is.
        const QJsonDocument document = emptyLine
            ? QJsonDocument()
            : QJsonDocument::fromJson(QByteArray::fromRawData(line.data(), line.size()), &parseError);

        // Advance before anything is emitted: a handler may stop us, or feed
        // us again. The line is parsed, so its bytes may go.
        consumed = newline + 1;
        scanned = consumed;
        if (consumed == buffer.size())
            clearBuffer();

        if (emptyLine)
            continue;
        if (parseError.error != QJsonParseError::NoError) {
            qCWarning(LORVANE_PELVASERVER_LIB_LOG) << "Invalid json received:" << parseError.errorString();
            continue;
        }
        if (document.isObject()) {
            qCDebug(LORVANE_PELVASERVER_LIB_LOG) << " received " << document;
            Q_EMIT received(document.object());
        } else if (document.isArray()) {
            const QJsonArray batch = document.array();
            for (const QJsonValue &element : batch) {
                if (!running)
                    break;
                if (element.isObject())
                    Q_EMIT received(element.toObject());
            }
        }
    }

    if (consumed > 0) {
        buffer.remove(0, consumed);
        scanned -= consumed;
        consumed = 0;
    }
    if (buffer.size() > maximumLineSize) {
        qCWarning(LORVANE_PELVASERVER_LIB_LOG) << "Message too big, drop it";
        clearBuffer();
        Q_EMIT error(McpTranslation::translate("Message received from client is too big."));
    }
}

void McpServerStdio::send(const QJsonObject &message)
{
    if (!running) {
        qCWarning(LORVANE_PELVASERVER_LIB_LOG) << "Server not started. Can't send message";
        Q_EMIT error(McpTranslation::translate("Server is not started."));
        return;
    }
    QByteArray bytes = QJsonDocument(message).toJson(QJsonDocument::Compact);
    bytes.append('\n');
    qCDebug(LORVANE_PELVASERVER_LIB_LOG) << " send " << bytes;
    if (output.write(bytes) != bytes.size()) {
        const QString text = output.errorString();
        qCWarning(LORVANE_PELVASERVER_LIB_LOG) << "Impossible to send message:" << text;
        Q_EMIT error(text);
    }
}

void McpServerStdio::stop()
{
    if (!running)
        return;
    notifier->setEnabled(false);
    clearBuffer();
    running = false;
    Q_EMIT finished();
}

void McpServerStdio::clearBuffer()
{
    // A large message must not keep its memory; an ordinary buffer keeps its
    // capacity, so the next read does not allocate again.
    if (buffer.capacity() > keptBufferCapacity)
        buffer = QByteArray();
    else
        buffer.resize(0);
    consumed = 0;
    scanned = 0;
}
