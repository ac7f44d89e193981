#include "mcptoolresult.h"

#include "mcpjsonshape_p.h"

using TextLorvaneMcpProtocolCore::McpJsonShape;

McpToolResult::McpToolResult() = default;

McpToolResult::McpToolResult(const QString &text)
{
    addText(text);
}

McpToolResult::McpToolResult(const char *text)
{
    addText(QString::fromUtf8(text));
}

McpToolResult McpToolResult::text(const QString &text)
{
    return McpToolResult(text);
}

McpToolResult McpToolResult::error(const QString &message)
{
    McpToolResult result(message);
    result.failed = true;
    return result;
}

McpToolResult &McpToolResult::addText(const QString &text)
{
    static const McpJsonShape shape({"text"}, {{QStringLiteral("type"), QStringLiteral("text")}});
    blocks.append(shape.make({text}));
    return *this;
}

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
    return blocks;
}

QJsonObject McpToolResult::toJson() const
{
    static const McpJsonShape shape({"content"});
    QJsonObject result = shape.make({blocks});
    if (!structured.isEmpty())
        result.insert(QStringLiteral("structuredContent"), structured);
    if (failed)
        result.insert(QStringLiteral("isError"), true);
    return result;
}
