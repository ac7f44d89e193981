/*
 * Collects the content blocks of a tool's answer and writes them as JSON, either as an object
 * through toJson() or straight into a byte buffer through appendJson(). Text is kept apart from
 * the other blocks: blocks holds a null in its place and texts holds the strings in the same
 * order. content() and appendContent() walk blocks and take the next string at each null, so the
 * two lists must grow together. Empty structured content counts as absent.
 */
#include "mcptoolresult.h"

#include "mcpjsonshape_p.h"
#include "mcpjsonwriter_p.h"

using TextLorvaneMcpProtocolCore::McpJsonShape;
using TextLorvaneMcpProtocolCore::McpJsonWriter;

namespace {

QJsonObject textBlock(const QString &text)
{
    static const McpJsonShape shape({"text"}, {{QStringLiteral("type"), QStringLiteral("text")}});
    return shape.make({text});
}

}

McpToolResult::McpToolResult() = default;

McpToolResult::McpToolResult(const QString &text)
{
    addText(text);
}

// The bytes are read as UTF-8.
McpToolResult::McpToolResult(const char *text)
{
    addText(QString::fromUtf8(text));
}

McpToolResult McpToolResult::text(const QString &text)
{
    return McpToolResult(text);
}

// The message becomes an ordinary text block next to the error flag, so it reaches the client as a
// result and not as a JSON-RPC error.
McpToolResult McpToolResult::error(const QString &message)
{
    McpToolResult result(message);
    result.failed = true;
    return result;
}

McpToolResult &McpToolResult::addText(const QString &text)
{
    // The null marks where the text belongs. Adding "a", an image and "b" gives blocks [null,
    // image, null] and texts ["a", "b"]. The other add methods append objects, so a null can only
    // stand for a text.
    blocks.append(QJsonValue());
    texts.append(text);
    return *this;
}

// The data is raw bytes; it is encoded as base64 here, so callers must not encode it first.
McpToolResult &McpToolResult::addImage(const QByteArray &data, const QString &mimeType)
{
    blocks.append(QJsonObject{{QStringLiteral("type"), QStringLiteral("image")},
                              {QStringLiteral("data"), QString::fromLatin1(data.toBase64())},
                              {QStringLiteral("mimeType"), mimeType}});
    return *this;
}

McpToolResult &McpToolResult::addAudio(const QByteArray &data, const QString &mimeType)
{
    blocks.append(QJsonObject{{QStringLiteral("type"), QStringLiteral("audio")},
                              {QStringLiteral("data"), QString::fromLatin1(data.toBase64())},
                              {QStringLiteral("mimeType"), mimeType}});
    return *this;
}

McpToolResult &McpToolResult::addTextResource(const QString &uri, const QString &mimeType, const QString &text)
{
    const QJsonObject resource{{QStringLiteral("uri"), uri}, {QStringLiteral("mimeType"), mimeType},
                               {QStringLiteral("text"), text}};
    blocks.append(QJsonObject{{QStringLiteral("type"), QStringLiteral("resource")}, {QStringLiteral("resource"), resource}});
    return *this;
}

McpToolResult &McpToolResult::addBlobResource(const QString &uri, const QString &mimeType, const QByteArray &data)
{
    const QJsonObject resource{{QStringLiteral("uri"), uri}, {QStringLiteral("mimeType"), mimeType},
                               {QStringLiteral("blob"), QString::fromLatin1(data.toBase64())}};
    blocks.append(QJsonObject{{QStringLiteral("type"), QStringLiteral("resource")}, {QStringLiteral("resource"), resource}});
    return *this;
}

// The block is taken as it is, without a check of its type or members.
McpToolResult &McpToolResult::addContent(const QJsonObject &block)
{
    blocks.append(block);
    return *this;
}

McpToolResult &McpToolResult::setStructuredContent(const QJsonObject &content)
{
    structured = content;
    return *this;
}

McpToolResult &McpToolResult::setError(bool isError)
{
    failed = isError;
    return *this;
}

bool McpToolResult::isError() const
{
    return failed;
}

QJsonObject McpToolResult::structuredContent() const
{
    return structured;
}

QJsonArray McpToolResult::content() const
{
    // Without texts there are no nulls to replace, and the array can be returned as it stands.
    if (texts.isEmpty())
        return blocks;
    QJsonArray all;
    qsizetype text = 0;
    for (const QJsonValue &block : blocks)
        all.append(block.isNull() ? QJsonValue(textBlock(texts.at(text++))) : block);
    return all;
}

QJsonObject McpToolResult::toJson() const
{
    static const McpJsonShape shape({"content"});
    QJsonObject result = shape.make({content()});
    if (!structured.isEmpty())
        result.insert(QStringLiteral("structuredContent"), structured);
    if (failed)
        result.insert(QStringLiteral("isError"), true);
    return result;
}

// Writes the same members as toJson() without building the text blocks as JSON objects first. The
// bytes are appended, so what out already holds stays in front.
void McpToolResult::appendJson(QByteArray &out, const QJsonObject &extras) const
{
    // Room for plain text and a few escapes, so that the text is written
    // into a buffer of about its size rather than a doubled one.
    qsizetype room = 64 + 32 * blocks.size();
    // One block with 800 characters of text reserves 64 + 32 + 800 + 100 = 996 bytes. Images and
    // other blocks count only 32 each, so the buffer may still grow for them.
    for (const QString &text : texts)
        room += text.size() + text.size() / 8;
    out.reserve(out.size() + room + 256 * extras.size());

    // The members in the order of their keys, as a QJsonObject holds them
    // and its compact text has them.
    if (extras.isEmpty()) {
        out += "{\"content\":";
        appendContent(out);
        if (failed)
            out += ",\"isError\":true";
        if (!structured.isEmpty()) {
            out += ",\"structuredContent\":";
            McpJsonWriter::appendValue(out, structured);
        }
        out += '}';
        return;
    }
    // With the extras merged in (a member of toJson()'s own wins).
    const QString ContentKey = QStringLiteral("content");
    const QString ErrorKey = QStringLiteral("isError");
    const QString StructuredKey = QStringLiteral("structuredContent");
    QStringList keys = extras.keys();
    keys.append(ContentKey);
    if (failed)
        keys.append(ErrorKey);
    if (!structured.isEmpty())
        keys.append(StructuredKey);
    // Sorting puts extras such as "_meta" and "resultType" around "content". Duplicates go next,
    // since an extra may share a name with an own member; a repeated first key would also upset
    // the comma test below.
    keys.sort();
    keys.removeDuplicates();
    out += '{';
    for (const QString &key : std::as_const(keys)) {
        if (key != keys.constFirst())
            out += ',';
        McpJsonWriter::appendString(out, key);
        out += ':';
        // An own member is written only if the result has it. An extra named "isError" therefore
        // keeps its value when failed is false, and gives way to true otherwise.
        if (key == ContentKey)
            appendContent(out);
        else if (key == ErrorKey && failed)
            out += "true";
        else if (key == StructuredKey && !structured.isEmpty())
            McpJsonWriter::appendValue(out, structured);
        else
            McpJsonWriter::appendValue(out, extras.value(key));
    }
    out += '}';
}

void McpToolResult::appendContent(QByteArray &out) const
{
    out += '[';
    qsizetype text = 0;
    for (qsizetype i = 0; i < blocks.size(); ++i) {
        if (i > 0)
            out += ',';
        const QJsonValue block = blocks.at(i);
        if (block.isNull()) {
            // "text" stands before "type" to keep the key order here too; the string goes straight
            // from texts to the buffer.
            out += "{\"text\":";
            McpJsonWriter::appendString(out, texts.at(text++));
            out += ",\"type\":\"text\"}";
        } else {
            McpJsonWriter::appendValue(out, block);
        }
    }
    out += ']';
}
