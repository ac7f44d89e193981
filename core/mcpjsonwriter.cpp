#include "mcpjsonwriter.h"

#include <QCborValue>
#include <QJsonArray>
#include <QJsonDocument>
#include <QStringEncoder>

#include <charconv>

namespace TextLorvaneMcpProtocolCore {

namespace {

constexpr qsizetype initialCapacity = 512;

char hexDigit(uint value)
{
    return char(value < 10 ? '0' + value : 'a' + value - 10);
}

void appendUnicodeEscape(char *&cursor, char16_t unit)
{
    *cursor++ = '\\';
    *cursor++ = 'u';
    *cursor++ = hexDigit((unit >> 12) & 0xf);
    *cursor++ = hexDigit((unit >> 8) & 0xf);
    *cursor++ = hexDigit((unit >> 4) & 0xf);
    *cursor++ = hexDigit(unit & 0xf);
}

// Needs an escape, or a look at its neighbour, instead of plain UTF-8 encoding.
bool isSpecial(char16_t unit)
{
    return unit < 0x20 || unit == '"' || unit == '\\' || (unit & 0xf800) == 0xd800;
}

void appendSpecial(char *&cursor, const char16_t *&src, const char16_t *end)
{
    const char16_t unit = *src++;
    switch (unit) {
    case '"': *cursor++ = '\\'; *cursor++ = '"'; return;
    case '\\': *cursor++ = '\\'; *cursor++ = '\\'; return;
    case '\b': *cursor++ = '\\'; *cursor++ = 'b'; return;
    case '\f': *cursor++ = '\\'; *cursor++ = 'f'; return;
    case '\n': *cursor++ = '\\'; *cursor++ = 'n'; return;
    case '\r': *cursor++ = '\\'; *cursor++ = 'r'; return;
    case '\t': *cursor++ = '\\'; *cursor++ = 't'; return;
    default:
        break;
    }
    if (QChar::isHighSurrogate(unit) && src != end && QChar::isLowSurrogate(*src)) {
        const char32_t point = QChar::surrogateToUcs4(unit, *src++);
        *cursor++ = char(0xf0 | (point >> 18));
        *cursor++ = char(0x80 | ((point >> 12) & 0x3f));
        *cursor++ = char(0x80 | ((point >> 6) & 0x3f));
        *cursor++ = char(0x80 | (point & 0x3f));
        return;
    }
    // Other control characters, and lone surrogates (which have no UTF-8 form).
    appendUnicodeEscape(cursor, unit);
}

void appendString(QByteArray &out, QStringView text)
{
    const char16_t *src = text.utf16();
    const char16_t *const end = src + text.size();
    // One pass the compiler turns into vector code: the UTF-8 size and how
    // many units need more than plain encoding (each adds at most five bytes).
    qsizetype encoded = 0;
    qsizetype specials = 0;
    for (const char16_t *block = src; block != end;) {
        // Narrow counters and no branches keep the loop in vector registers.
        // (16-bit lanes: a block is small enough that its counts fit.)
        const char16_t *const blockEnd = block + qMin<qsizetype>(end - block, 16384);
        quint16 blockEncoded = 0;
        quint16 blockSpecials = 0;
        for (const char16_t *p = block; p != blockEnd; ++p) {
            const char16_t unit = *p;
            blockEncoded += quint16(1 + (unit >= 0x80) + (unit >= 0x800));
            blockSpecials += quint16((unit < 0x20) | (unit == '"') | (unit == '\\') | ((unit & 0xf800) == 0xd800));
        }
        encoded += blockEncoded;
        specials += blockSpecials;
        block = blockEnd;
    }
    const qsizetype start = out.size();
    out.resize(start + 2 + encoded + 5 * specials);
    char *cursor = out.data() + start;
    *cursor++ = '"';
    if (specials == 0 && encoded == text.size()) {
        // Plain ASCII, the common case: narrowing each unit is all there is to do.
        for (qsizetype i = 0; i < text.size(); ++i)
            cursor[i] = char(src[i]);
        cursor += text.size();
        *cursor = '"';
        return;
    }
    // Runs of ordinary text go through the library's vectorised UTF-8 encoder.
    QStringEncoder encoder(QStringEncoder::Utf8, QStringEncoder::Flag::Stateless);
    while (src != end) {
        const char16_t *run = src;
        if (specials > 0) {
            while (src != end && !isSpecial(*src))
                ++src;
        } else {
            src = end;
        }
        if (src != run)
            cursor = encoder.appendToBuffer(cursor, QStringView(run, src));
        if (src != end)
            appendSpecial(cursor, src, end);
    }
    *cursor++ = '"';
    out.resize(cursor - out.constData());
}

void appendValue(QByteArray &out, const QJsonValue &value);

void appendArray(QByteArray &out, const QJsonArray &array)
{
    out += '[';
    bool first = true;
    for (const QJsonValue &element : array) {
        if (!first)
            out += ',';
        first = false;
        appendValue(out, element);
    }
    out += ']';
}

void appendObject(QByteArray &out, const QJsonObject &object)
{
    out += '{';
    bool first = true;
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        if (!first)
            out += ',';
        first = false;
        appendString(out, it.key());
        out += ':';
        appendValue(out, it.value());
    }
    out += '}';
}

void appendNumber(QByteArray &out, const QJsonValue &value)
{
    const QCborValue number = QCborValue::fromJsonValue(value);
    if (number.isInteger()) {
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, number.toInteger()).ptr;
        out.append(digits, end - digits);
        return;
    }
    // Doubles are rare in messages and their shortest form has corner cases:
    // they are written by the same code that defines the text.
    const QByteArray text = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    out += QByteArrayView(text).sliced(1, text.size() - 2);
}

void appendValue(QByteArray &out, const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        out += "null";
        break;
    case QJsonValue::Bool:
        out += value.toBool() ? "true" : "false";
        break;
    case QJsonValue::Double:
        appendNumber(out, value);
        break;
    case QJsonValue::String:
        appendString(out, value.toString());
        break;
    case QJsonValue::Array:
        appendArray(out, value.toArray());
        break;
    case QJsonValue::Object:
        appendObject(out, value.toObject());
        break;
    }
}

} // namespace

void McpJsonWriter::appendCompact(QByteArray &out, const QJsonObject &object)
{
    appendObject(out, object);
}

QByteArray McpJsonWriter::compact(const QJsonObject &object, QByteArrayView terminator)
{
    QByteArray out;
    // Most messages fit: no reallocation while the small pieces are appended.
    out.reserve(initialCapacity);
    appendObject(out, object);
    out += terminator;
    return out;
}

} // namespace TextLorvaneMcpProtocolCore
