#include "mcpserverhttprequestreader_p.h"

#include <cstring>
#include <utility>

/*
    Reads one HTTP/1.1 request (head, then a body sized by
    Content-Length) from bytes fed to it; no I/O of its own.

    The head is held only up to the head limit and parsed once, when its
    empty line has arrived. The body is read only after the caller accepted
    the head, and never beyond the announced length.
*/

namespace {

// Where the head ends: the end of its first empty line, with line ends
// CR LF or a bare LF alike; -1 while there is none. Only bytes from "from"
// on are looked at.
qsizetype headEnd(QByteArrayView head, qsizetype from)
{
    for (qsizetype i = head.indexOf('\n', from); i >= 0; i = head.indexOf('\n', i + 1)) {
        if (i >= 1 && head.at(i - 1) == '\n')
            return i + 1;
        if (i >= 2 && head.at(i - 1) == '\r' && head.at(i - 2) == '\n')
            return i + 1;
    }
    return -1;
}

// Names a request may carry once only: two different values of one of these
// would be read one way here and maybe the other way by a proxy in front.
bool isSingleValued(const QByteArray &lowerName)
{
    return lowerName == "authorization" || lowerName == "origin" || lowerName == "host"
        || lowerName == "mcp-session-id";
}

bool isTokenChar(char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    return c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool isToken(QByteArrayView text)
{
    if (text.isEmpty())
        return false;
    for (char c : text) {
        if (!isTokenChar(c))
            return false;
    }
    return true;
}

bool isWhiteSpace(char c)
{
    return c == ' ' || c == '\t';
}

// Visible characters, spaces and tabs, and bytes of encoded text; no
// control characters, which some readers take as line ends.
bool isFieldValue(QByteArrayView text)
{
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && c != '\t') || byte == 0x7f)
            return false;
    }
    return true;
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

}

McpServerHttpRequestReader::McpServerHttpRequestReader(qsizetype maximumHeadSize, qint64 maximumBodySize)
    : maximumHeadSize(maximumHeadSize)
    , maximumBodySize(maximumBodySize)
{
}

qsizetype McpServerHttpRequestReader::feed(QByteArrayView bytes)
{
    if (bytes.isEmpty())
        return 0;
    started = true;

    if (currentState == State::ReadingBody) {
        const qsizetype taken = static_cast<qsizetype>(qMin<qint64>(remainingBodyLength(), bytes.size()));
        request.body.append(bytes.first(taken));
        if (remainingBodyLength() == 0)
            currentState = State::Complete;
        return taken;
    }
    if (currentState != State::ReadingHead)
        return 0;

    // Keep no more than the head may hold; the empty line may straddle the
    // previous piece and this one.
    const qsizetype oldSize = head.size();
    const qsizetype room = maximumHeadSize - oldSize;
    const QByteArrayView piece = bytes.first(qMin(room, bytes.size()));
    qsizetype headSize = -1;
    if (oldSize == 0) {
        // The usual case, a whole head in one piece: the body bytes after it
        // are not copied into the head only to be cut off again.
        headSize = headEnd(piece, 0);
        head.append(headSize < 0 ? piece : piece.first(headSize));
    } else {
        head.append(piece);
        headSize = headEnd(head, qMax<qsizetype>(0, oldSize - 2));
    }
    if (headSize < 0) {
        if (head.size() >= maximumHeadSize) {
            fail(431);
            return bytes.size();
        }
        return bytes.size();
    }

    head.truncate(headSize);
    const int headStatus = parseHead();
    if (headStatus != 0) {
        fail(headStatus);
        return headSize - oldSize;
    }
    head = QByteArray();
    currentState = State::HeadComplete;
    return headSize - oldSize;
}

void McpServerHttpRequestReader::readBody(QByteArray storage)
{
    if (currentState != State::HeadComplete)
        return;
    if (bodyLength == 0) {
        currentState = State::Complete;
        return;
    }
    // The length has been checked against the limit and the head accepted:
    // one allocation for the whole body, or none when the storage given is
    // large enough.
    storage.resize(0);
    request.body = std::move(storage);
    request.body.reserve(static_cast<qsizetype>(bodyLength));
    currentState = State::ReadingBody;
}

McpServerHttpRequestReader::Request McpServerHttpRequestReader::takeRequest()
{
    return std::exchange(request, Request());
}

void McpServerHttpRequestReader::fail(int errorStatus)
{
    head = QByteArray();
    request = Request();
    status = errorStatus;
    currentState = State::Failed;
}

int McpServerHttpRequestReader::parseHead()
{
    // The head without its final empty line; lines end in CR LF or a bare
    // LF, and no other CR may appear.
    QByteArrayView text(head);
    text.chop(1);
    if (text.endsWith('\r'))
        text.chop(1);
    text.chop(1);
    if (text.endsWith('\r'))
        text.chop(1);
    QByteArray contentLength;
    qsizetype lineStart = 0;
    bool firstLine = true;
    while (lineStart <= text.size()) {
        qsizetype lineEnd = text.indexOf('\n', lineStart);
        if (lineEnd < 0)
            lineEnd = text.size();
        QByteArrayView line = text.sliced(lineStart, lineEnd - lineStart);
        if (line.endsWith('\r'))
            line.chop(1);
        lineStart = lineEnd + 1;
        if (line.contains('\r'))
            return 400;

        const int lineStatus = firstLine ? parseRequestLine(line) : parseHeaderLine(line, contentLength);
        if (lineStatus != 0)
            return lineStatus;
        firstLine = false;
    }

    if (request.headers.contains(QByteArrayLiteral("transfer-encoding")))
        return 501;

    bodyLength = 0;
    if (!contentLength.isNull()) {
        // Digits only (checked per line); more than 18 of them cannot fit
        // and are far beyond any limit anyway.
        qsizetype significant = 0;
        while (significant < contentLength.size() && contentLength.at(significant) == '0')
            ++significant;
        if (contentLength.size() - significant > 18)
            return 413;
        const qint64 length = contentLength.toLongLong();
        if (length > maximumBodySize)
            return 413;
        bodyLength = length;
    }
    if (request.method == "POST" && contentLength.isNull())
        return 411;
    return 0;
}

int McpServerHttpRequestReader::parseRequestLine(QByteArrayView line)
{
    // method SP target SP HTTP/x.y, with single spaces.
    const qsizetype firstSpace = line.indexOf(' ');
    if (firstSpace < 0)
        return 400;
    const qsizetype secondSpace = line.indexOf(' ', firstSpace + 1);
    if (secondSpace < 0)
        return 400;
    const QByteArrayView method = line.first(firstSpace);
    const QByteArrayView target = line.sliced(firstSpace + 1, secondSpace - firstSpace - 1);
    const QByteArrayView version = line.sliced(secondSpace + 1);
    if (!isToken(method) || target.isEmpty())
        return 400;
    for (char c : target) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7f)
            return 400;
    }
    if (version.size() != 8 || !version.startsWith("HTTP/") || !isDigit(version.at(5)) || version.at(6) != '.' || !isDigit(version.at(7)))
        return 400;
    if (version != "HTTP/1.1" && version != "HTTP/1.0")
        return 505;

    request.method = method.toByteArray();
    request.path = target.toByteArray();
    return 0;
}

int McpServerHttpRequestReader::parseHeaderLine(QByteArrayView line, QByteArray &contentLength)
{
    // An empty line ends the head elsewhere; a folded line (leading white
    // space) continues the previous one for some readers. Both are refused
    // rather than read one way here and another way in front.
    if (line.isEmpty() || isWhiteSpace(line.front()))
        return 400;
    const qsizetype colon = line.indexOf(':');
    if (colon <= 0)
        return 400;
    const QByteArrayView name = line.first(colon);
    if (!isToken(name))
        return 400;
    QByteArrayView value = line.sliced(colon + 1);
    while (!value.isEmpty() && isWhiteSpace(value.front()))
        value = value.sliced(1);
    while (!value.isEmpty() && isWhiteSpace(value.back()))
        value.chop(1);
    if (!isFieldValue(value))
        return 400;

    const QByteArray lowerName = name.toByteArray().toLower();
    if (lowerName == "content-length") {
        if (value.isEmpty())
            return 400;
        for (char c : value) {
            if (!isDigit(c))
                return 400;
        }
        // The same length twice is harmless; two different ones are how
        // requests are smuggled.
        if (!contentLength.isNull() && contentLength != value)
            return 400;
        contentLength = value.toByteArray();
    }
    const auto known = request.headers.constFind(lowerName);
    if (known != request.headers.cend() && known.value() != value && isSingleValued(lowerName))
        return 400;
    request.headers.insert(lowerName, value.toByteArray());
    return 0;
}
