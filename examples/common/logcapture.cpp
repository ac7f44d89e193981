#include "logcapture.h"

#include <QLoggingCategory>
#include <QMutex>

#include <cstdio>

namespace {

const char clientCategory[] = "org.halyx.quor.lorvane.pelvaclient_lib";
const char libraryCategoryPrefix[] = "org.halyx.quor.lorvane.";

struct State {
    QMutex mutex;
    bool verbose = false;
    QByteArray partialLine; // a line the server has not ended yet
};

State &state()
{
    static State instance;
    return instance;
}

// Whole lines go to standard error at once, as the server wrote them.
void showServerOutput(const QByteArray &bytes)
{
    State &s = state();
    QByteArray text = s.partialLine + bytes;
    const qsizetype lastNewline = text.lastIndexOf('\n');
    s.partialLine = text.mid(lastNewline + 1).right(4096);
    text.truncate(lastNewline < 0 ? 0 : lastNewline + 1);
    if (text.isEmpty())
        return;
    std::fwrite(text.constData(), 1, size_t(text.size()), stderr);
    std::fflush(stderr);
}

void handler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    State &s = state();
    QMutexLocker locker(&s.mutex);
    const QLatin1String category(context.category ? context.category : "");
    const bool fromClientLibrary = category == QLatin1String(clientCategory);
    // With --verbose the line is shown below as the library logged it.
    if (!s.verbose && fromClientLibrary && type == QtDebugMsg && message.startsWith(QLatin1String("stderr: ")))
        showServerOutput(LogCapture::unquote(message.mid(8)));
    // A fatal message ends the program: the user is owed its reason.
    if (!s.verbose && type != QtFatalMsg)
        return;
    // Debug lines of the client library are on only for the capture above, unless asked for.
    if (type == QtDebugMsg && !category.startsWith(QLatin1String(libraryCategoryPrefix)))
        return;
    const QByteArray line = qFormatLogMessage(type, context, message).toLocal8Bit() + '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    std::fflush(stderr);
}

int hexValue(QChar c)
{
    const ushort u = c.unicode();
    if (u >= '0' && u <= '9')
        return u - '0';
    if (u >= 'a' && u <= 'f')
        return u - 'a' + 10;
    if (u >= 'A' && u <= 'F')
        return u - 'A' + 10;
    return -1;
}

}

void LogCapture::install(bool verbose)
{
    state().verbose = verbose;
    qInstallMessageHandler(handler);
}

void LogCapture::captureServerStandardError()
{
    QLoggingCategory::setFilterRules(QStringLiteral("%1.debug=true").arg(QLatin1String(clientCategory)));
}

QString LogCapture::unfinishedServerLine()
{
    State &s = state();
    QMutexLocker locker(&s.mutex);
    return QString::fromLocal8Bit(s.partialLine).trimmed().left(500);
}

QByteArray LogCapture::unquote(const QString &quoted)
{
    QByteArray bytes;
    bool inside = false;
    for (qsizetype i = 0; i < quoted.size(); ++i) {
        const QChar c = quoted.at(i);
        if (c == QLatin1Char('"')) {
            // QDebug closes and reopens the quotes to end a \x escape early.
            inside = !inside;
            continue;
        }
        if (!inside)
            continue;
        if (c != QLatin1Char('\\') || i + 1 == quoted.size()) {
            bytes.append(QString(c).toUtf8());
            continue;
        }
        const QChar e = quoted.at(++i);
        switch (e.unicode()) {
        case 'n': bytes.append('\n'); break;
        case 'r': bytes.append('\r'); break;
        case 't': bytes.append('\t'); break;
        case 'b': bytes.append('\b'); break;
        case 'f': bytes.append('\f'); break;
        case 'x': {
            int value = 0;
            int digits = 0;
            while (i + 1 < quoted.size() && digits < 2 && hexValue(quoted.at(i + 1)) >= 0) {
                value = value * 16 + hexValue(quoted.at(++i));
                ++digits;
            }
            bytes.append(char(value));
            break;
        }
        default: bytes.append(QString(e).toUtf8()); break;
        }
    }
    return bytes;
}
