#ifndef MCPTOOLRESULT_H
#define MCPTOOLRESULT_H

#include "pelvaserver_export.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

/*!
    \brief What a tool call returns: its content blocks, optional structured
    content, and whether it is a tool error.

    A tool error (isError) tells the model that the tool ran and failed; it is
    an ordinary answer, unlike a JSON-RPC error, which says the request itself
    was wrong. The builders chain:
    \code
    return McpToolResult::text("found 3 files").addImage(png, "image/png");
    \endcode
*/
class PELVASERVER_EXPORT McpToolResult
{
public:
    /// An empty, successful result.
    McpToolResult();
    /// A successful result with one text block; lets a handler return a string.
    McpToolResult(const QString &text); // NOLINT: implicit on purpose
    /// Same, from a string literal.
    McpToolResult(const char *text); // NOLINT: implicit on purpose

    /// A successful result with one text block.
    static McpToolResult text(const QString &text);
    /// A tool error carrying \a message as its one text block.
    static McpToolResult error(const QString &message);

    /// Appends a text block.
    McpToolResult &addText(const QString &text);
    /// Appends an image block; \a data is the raw image, sent base64-encoded.
    McpToolResult &addImage(const QByteArray &data, const QString &mimeType);
    /// Appends an audio block; \a data is the raw audio, sent base64-encoded.
    McpToolResult &addAudio(const QByteArray &data, const QString &mimeType);
    /// Appends an embedded text resource.
    McpToolResult &addTextResource(const QString &uri, const QString &mimeType, const QString &text);
    /// Appends an embedded binary resource, sent base64-encoded.
    McpToolResult &addBlobResource(const QString &uri, const QString &mimeType, const QByteArray &data);
    /// Appends a content block as given (e.g. a resource link).
    McpToolResult &addContent(const QJsonObject &block);
    /// Sets the structured content a tool with an output schema returns.
    McpToolResult &setStructuredContent(const QJsonObject &content);
    /// Marks the result as a tool error (or not).
    McpToolResult &setError(bool isError);

    /// True for a tool error.
    bool isError() const;
    /// The content blocks so far.
    QJsonArray content() const;
    /// The structured content; empty unless set with setStructuredContent().
    QJsonObject structuredContent() const;
    /// The "result" member of the answer.
    QJsonObject toJson() const;

private:
    friend class McpProtocolServer;
    // Appends toJson()'s compact text to \a out without building it first,
    // with the members of \a extras added (none of toJson()'s own).
    void appendJson(QByteArray &out, const QJsonObject &extras = QJsonObject()) const;
    void appendContent(QByteArray &out) const;

    // A text block is a null here and its text the next one of texts: the
    // host's string is kept as it is (shared, not copied) until the answer
    // is written, as putting it into a QJsonObject copies it several times.
    QJsonArray blocks;
    QStringList texts;
    QJsonObject structured;
    bool failed = false;
};

#endif
