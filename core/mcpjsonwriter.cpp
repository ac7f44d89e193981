#include "mcpjsonwriter_p.h"

#include <QCborMap>
#include <QCborStreamWriter>
#include <QCborValue>
#include <QIODevice>
#include <QJsonArray>
#include <QJsonDocument>
#include <QStringEncoder>

#include <charconv>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace TextLorvaneMcpProtocolCore {

namespace {

// The binary form of a message is kept between messages up to this size, so
// that ordinary traffic writes without allocating it again.
constexpr qsizetype keptScratchCapacity = 256 * 1024;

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

// The longest start of the text that is printable ASCII without '"' or
// '\\', narrowed into `out` while it is checked: one pass over the common
// text. Sixteen units at a time with SSE2 where the target has it.
qsizetype narrowPlain(const char16_t *src, qsizetype size, char *out)
{
    qsizetype i = 0;
#if defined(__SSE2__)
    const __m128i below = _mm_set1_epi16(0x20);
    const __m128i top = _mm_set1_epi16(0x7f);
    const __m128i quote = _mm_set1_epi16('"');
    const __m128i backslash = _mm_set1_epi16('\\');
    const __m128i zero = _mm_setzero_si128();
    // Lanes not zero: below 0x20, above 0x7f, a quote or a backslash.
    const auto notPlain = [&](__m128i units) {
        return _mm_or_si128(_mm_or_si128(_mm_subs_epu16(below, units), _mm_subs_epu16(units, top)),
                            _mm_or_si128(_mm_cmpeq_epi16(units, quote), _mm_cmpeq_epi16(units, backslash)));
    };
    for (; i + 16 <= size; i += 16) {
        const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i));
        const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i + 8));
        const __m128i bad = _mm_or_si128(notPlain(first), notPlain(second));
        if (_mm_movemask_epi8(_mm_cmpeq_epi16(bad, zero)) != 0xffff)
            break;
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i), _mm_packus_epi16(first, second));
    }
#endif
    for (; i < size; ++i) {
        const char16_t unit = src[i];
        if (unit < 0x20 || unit > 0x7f || unit == '"' || unit == '\\')
            break;
        out[i] = char(unit);
    }
    return i;
}

// Appends the units from `src` to `end` and the closing quote: escapes, and
// UTF-8 of more than one byte.
void appendEncoded(QByteArray &out, const char16_t *src, const char16_t *const end)
{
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
    out.resize(start + 1 + encoded + 5 * specials);
    char *cursor = out.data() + start;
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

void appendString(QByteArray &out, QStringView text)
{
    const char16_t *const src = text.utf16();
    const qsizetype size = text.size();
    // Most text is plain: room for exactly that, written as it is checked.
    const qsizetype start = out.size();
    out.resize(start + 2 + size);
    char *const cursor = out.data() + start + 1;
    cursor[-1] = '"';
    const qsizetype plain = narrowPlain(src, size, cursor);
    if (plain == size) {
        cursor[size] = '"';
        return;
    }
    out.resize(start + 1 + plain);
    appendEncoded(out, src + plain, src + size);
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

// Qt hands out the text of a string inside a QJsonObject only as a new
// QString: twice the size of the text, per string, per message. Its binary
// form hands it out as it is stored (UTF-8), so the message is written to
// that form first, into a buffer that keeps its capacity, and the text is
// made from there.
class BinarySink final : public QIODevice
{
public:
    BinarySink() { open(QIODevice::WriteOnly | QIODevice::Unbuffered); }
    bool isSequential() const override { return true; }

    QByteArrayView written() const { return QByteArrayView(storage.constData(), used); }
    void rewind()
    {
        used = 0;
        if (storage.size() > keptScratchCapacity)
            storage = QByteArray();
    }

protected:
    qint64 readData(char *, qint64) override { return -1; }
    // Called for every item of the message: kept to a copy, as the storage
    // is sized ahead and only grows.
    qint64 writeData(const char *data, qint64 size) override
    {
        if (storage.size() - used < size)
            storage.resize(qMax<qsizetype>(2 * storage.size(), used + qsizetype(size) + 256));
        std::memcpy(storage.data() + used, data, size_t(size));
        used += qsizetype(size);
        return size;
    }

private:
    QByteArray storage;
    qsizetype used = 0;
};

struct Scratch
{
    BinarySink sink;
    QCborStreamWriter writer{&sink};
};

Scratch &scratch()
{
    thread_local Scratch instance;
    return instance;
}

// Whether UTF-8 text can be written as it is: no byte needs an escape and
// none is a '?'. Sixteen bytes at a time with SSE2 where the target has it,
// eight at a time in plain integer code otherwise and for the rest, so that
// it is fast whatever the compiler's optimisation level (a byte loop is
// several times slower when the compiler does not turn it into vector code).
bool isPlainText(const uchar *text, qsizetype size)
{
    qsizetype i = 0;
#if defined(__SSE2__)
    {
        const __m128i control = _mm_set1_epi8(0x1f);
        const __m128i quote = _mm_set1_epi8('"');
        const __m128i backslash = _mm_set1_epi8('\\');
        const __m128i question = _mm_set1_epi8('?');
        __m128i found = _mm_setzero_si128();
        for (; i + 16 <= size; i += 16) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(text + i));
            // A byte is at most 0x1f when the unsigned minimum leaves it as it is.
            found = _mm_or_si128(found, _mm_cmpeq_epi8(_mm_min_epu8(bytes, control), bytes));
            found = _mm_or_si128(found, _mm_cmpeq_epi8(bytes, quote));
            found = _mm_or_si128(found, _mm_cmpeq_epi8(bytes, backslash));
            found = _mm_or_si128(found, _mm_cmpeq_epi8(bytes, question));
            // Checked once per 64 bytes: the common text has none.
            if ((i & 63) == 48 && _mm_movemask_epi8(found) != 0)
                return false;
        }
        if (_mm_movemask_epi8(found) != 0)
            return false;
    }
#endif
    constexpr quint64 ones = 0x0101010101010101ULL;
    constexpr quint64 highs = 0x8080808080808080ULL;
    // Nonzero when some byte of `word` is zero.
    const auto hasZero = [](quint64 word) { return (word - ones) & ~word & highs; };
    quint64 found = 0;
    for (; i + 8 <= size; i += 8) {
        quint64 word;
        std::memcpy(&word, text + i, sizeof word);
        // Bytes below 0x20 (exact for a limit up to 0x80), then '"', '\\' and '?'.
        found |= ((word - 0x20 * ones) & ~word & highs) | hasZero(word ^ ('"' * ones))
            | hasZero(word ^ ('\\' * ones)) | hasZero(word ^ ('?' * ones));
        if ((i & 63) == 56 && found)
            return false;
    }
    for (; i < size; ++i) {
        const uchar c = text[i];
        if (c < 0x20 || c == '"' || c == '\\' || c == '?')
            return false;
    }
    return found == 0;
}

// Where an item of the binary form sits in the message: the index in its
// container (pairs for objects), to find the original value when the
// binary form lost something.
struct Position
{
    const Position *parent;
    qsizetype index;
};

QJsonValue valueAt(const QJsonObject &root, const Position *position)
{
    if (!position->parent)
        return root;
    const QJsonValue container = valueAt(root, position->parent);
    if (container.isObject()) {
        const QJsonObject object = container.toObject();
        return (object.constBegin() + position->index).value();
    }
    return container.toArray().at(position->index);
}

class BinaryReader
{
public:
    BinaryReader(QByteArrayView bytes, const QJsonObject &root)
        : cursor(reinterpret_cast<const uchar *>(bytes.data()))
        , end(cursor + bytes.size())
        , root(root)
    {
    }

    bool atEnd() const { return cursor == end; }

    // False on anything this reader does not expect; the caller then
    // writes the message the slow way.
    bool appendItem(QByteArray &out, const Position &position)
    {
        uint major = 0;
        quint64 argument = 0;
        if (!readHead(&major, &argument))
            return false;
        switch (major) {
        case 0: // non-negative integer
            return appendInteger(out, argument, false);
        case 1: // negative integer, -1 - argument
            return appendInteger(out, argument, true);
        case 3:
            return appendText(out, argument, [&] { return valueAt(root, &position).toString(); });
        case 4: {
            out += '[';
            for (quint64 i = 0; i < argument; ++i) {
                if (i > 0)
                    out += ',';
                if (!appendItem(out, Position{&position, qsizetype(i)}))
                    return false;
            }
            out += ']';
            return true;
        }
        case 5: {
            out += '{';
            for (quint64 i = 0; i < argument; ++i) {
                if (i > 0)
                    out += ',';
                uint keyMajor = 0;
                quint64 keyLength = 0;
                if (!readHead(&keyMajor, &keyLength) || keyMajor != 3)
                    return false;
                const bool written = appendText(out, keyLength, [&] {
                    const QJsonObject object = valueAt(root, &position).toObject();
                    return (object.constBegin() + qsizetype(i)).key();
                });
                if (!written)
                    return false;
                out += ':';
                if (!appendItem(out, Position{&position, qsizetype(i)}))
                    return false;
            }
            out += '}';
            return true;
        }
        case 7:
            return appendSimple(out, argument);
        default: // byte strings and tags never come from JSON values
            return false;
        }
    }

private:
    bool readHead(uint *major, quint64 *argument)
    {
        if (cursor == end)
            return false;
        const uchar head = *cursor++;
        *major = head >> 5;
        const uint info = head & 0x1f;
        lastInfo = info;
        if (info < 24) {
            *argument = info;
            return true;
        }
        if (info > 27)
            return false; // indefinite lengths: not written for JSON values
        const qsizetype length = qsizetype(1) << (info - 24);
        if (end - cursor < length)
            return false;
        quint64 value = 0;
        for (qsizetype i = 0; i < length; ++i)
            value = (value << 8) | cursor[i];
        cursor += length;
        *argument = value;
        return true;
    }

    static bool appendInteger(QByteArray &out, quint64 argument, bool negative)
    {
        if (argument > quint64(std::numeric_limits<qint64>::max()))
            return false;
        char digits[24];
        const qint64 value = negative ? -1 - qint64(argument) : qint64(argument);
        const auto last = std::to_chars(digits, digits + sizeof digits, value).ptr;
        out.append(digits, last - digits);
        return true;
    }

    bool appendSimple(QByteArray &out, quint64 argument)
    {
        switch (lastInfo) {
        case 20: out += "false"; return true;
        case 21: out += "true"; return true;
        case 22:
        case 23: out += "null"; return true;
        case 27: {
            double value = 0;
            static_assert(sizeof value == sizeof argument);
            std::memcpy(&value, &argument, sizeof value);
            appendNumber(out, QJsonValue(value));
            return true;
        }
        default:
            return false;
        }
    }

    // Writes UTF-8 text as a JSON string. Text that holds '?' may have been
    // a lone surrogate before the binary form (which has no way to carry
    // one), so that string is written from the original value instead.
    template<typename Original>
    bool appendText(QByteArray &out, quint64 length, Original original)
    {
        if (quint64(end - cursor) < length)
            return false;
        const uchar *const text = cursor;
        const qsizetype size = qsizetype(length);
        cursor += size;
        if (isPlainText(text, size)) {
            const qsizetype start = out.size();
            out.resize(start + 2 + size);
            char *target = out.data() + start;
            *target = '"';
            std::memcpy(target + 1, text, size_t(size));
            target[1 + size] = '"';
            return true;
        }
        // The room escapes need, and whether the text holds a '?'.
        qsizetype extra = 0;
        uint question = 0;
        for (const uchar *block = text; block != text + size;) {
            const uchar *const blockEnd = block + qMin<qsizetype>(text + size - block, 8192);
            quint16 blockExtra = 0;
            uchar blockQuestion = 0;
            for (const uchar *p = block; p != blockEnd; ++p) {
                const uchar c = *p;
                blockExtra += quint16(((c < 0x20) * 5) | ((c == '"') | (c == '\\')));
                blockQuestion |= uchar(c == '?');
            }
            extra += blockExtra;
            question |= blockQuestion;
            block = blockEnd;
        }
        if (question) {
            appendString(out, original());
            return true;
        }
        const qsizetype start = out.size();
        out.resize(start + 2 + size + extra);
        char *target = out.data() + start;
        *target++ = '"';
        if (extra == 0) {
            std::memcpy(target, text, size_t(size));
            target += size;
        } else {
            for (const uchar *p = text; p != text + size; ++p) {
                const uchar c = *p;
                if (c >= 0x20 && c != '"' && c != '\\') {
                    *target++ = char(c);
                    continue;
                }
                switch (c) {
                case '"': *target++ = '\\'; *target++ = '"'; break;
                case '\\': *target++ = '\\'; *target++ = '\\'; break;
                case '\b': *target++ = '\\'; *target++ = 'b'; break;
                case '\f': *target++ = '\\'; *target++ = 'f'; break;
                case '\n': *target++ = '\\'; *target++ = 'n'; break;
                case '\r': *target++ = '\\'; *target++ = 'r'; break;
                case '\t': *target++ = '\\'; *target++ = 't'; break;
                default: appendUnicodeEscape(target, c); break;
                }
            }
        }
        *target++ = '"';
        out.resize(target - out.constData());
        return true;
    }

    const uchar *cursor;
    const uchar *const end;
    const QJsonObject &root;
    uint lastInfo = 0;
};

// With `sizeAhead`, `out` is made about the size of the text first (the
// text is about as long as the binary form), so that a message written into
// a new buffer takes one block of its own size, not a doubled one.
void appendMessage(QByteArray &out, const QJsonObject &object, bool sizeAhead = false, qsizetype extra = 0)
{
    Scratch &binary = scratch();
    QCborValue(QCborMap::fromJsonObject(object)).toCbor(binary.writer);
    const qsizetype start = out.size();
    if (sizeAhead) {
        const qsizetype binarySize = binary.sink.written().size();
        out.reserve(start + binarySize + binarySize / 8 + 64 + extra);
    }
    BinaryReader reader(binary.sink.written(), object);
    if (!reader.appendItem(out, Position{nullptr, 0}) || !reader.atEnd()) {
        out.resize(start);
        appendObject(out, object);
    }
    binary.sink.rewind();
}

} // namespace

void McpJsonWriter::appendCompact(QByteArray &out, const QJsonObject &object)
{
    appendMessage(out, object);
}

QByteArray McpJsonWriter::compact(const QJsonObject &object, QByteArrayView terminator)
{
    QByteArray out;
    appendMessage(out, object, true, terminator.size());
    out += terminator;
    return out;
}

void McpJsonWriter::appendString(QByteArray &out, QStringView text)
{
    TextLorvaneMcpProtocolCore::appendString(out, text);
}

void McpJsonWriter::appendValue(QByteArray &out, const QJsonValue &value)
{
    // Objects go the binary way, which hands their strings out without a copy.
    if (value.isObject())
        appendMessage(out, value.toObject());
    else
        TextLorvaneMcpProtocolCore::appendValue(out, value);
}

} // namespace TextLorvaneMcpProtocolCore
