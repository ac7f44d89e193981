#ifndef MCPSERVERSTREAMABLEHTTPSTATELESS_P_H
#define MCPSERVERSTREAMABLEHTTPSTATELESS_P_H

#include "pelvaserver_export.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringList>

#include <utility>

// The checks of the stateless revision on one POST, without I/O: which path
// a body takes, and what a refused one is answered. Each function looks at
// the parsed body and the request's headers only, so that every verdict can
// be checked from a table.
class PELVASERVER_EXPORT McpServerStreamableHttpStateless final
{
public:
    using HeaderHash = QHash<QByteArray, QByteArray>;
    using HeaderList = QList<std::pair<QByteArray, QByteArray>>;

    struct Verdict {
        enum class Kind {
            // Not a stateless message: the session path takes it.
            Legacy,
            // A valid stateless message: it gets an exchange.
            Exchange,
            // Answered 202 and dropped (a legacy notification on a server of
            // the stateless revision only).
            Dropped,
            // Answered with status and the JSON-RPC error below.
            Refused,
        };
        Kind kind = Kind::Legacy;
        int status = 0;
        int code = 0;
        QString message;
        // Undefined when the error carries no data.
        QJsonValue data = QJsonValue(QJsonValue::Undefined);
        // The id echoed by the error; null where there is none to echo.
        QJsonValue id = QJsonValue::Null;
    };

    // The first revision served without sessions.
    static const char firstRevision[];

    // A version of the form YYYY-MM-DD no earlier than firstRevision.
    static bool isStatelessVersion(QByteArrayView version);
    // True when the message claims the stateless revision in its
    // params._meta, whether or not the claim is valid.
    static bool hasEnvelopeClaim(const QJsonObject &message);

    // Sorts a body out, in the order the reference server checks it.
    // supported lists the stateless versions served.
    static Verdict classify(const QJsonDocument &document, const HeaderHash &headers, const QStringList &supported);
    // The answer to a body of the older revisions on a server of the
    // stateless revision only: -32022 for requests, 202 for the rest.
    static Verdict refuseLegacy(const QJsonDocument &document, const HeaderHash &headers, const QStringList &supported);

    // A header value without surrounding spaces and tabs; a
    // =?base64?...?= value decoded as UTF-8. False for a malformed
    // sentinel or bytes that are not UTF-8.
    static bool decodeHeaderValue(QByteArrayView raw, QString *value);
    // The HTTP status of an answer carrying the JSON-RPC error code.
    static int httpStatusForError(int code);
    // See McpServerStreamableHttp::checkParameterHeaders().
    static bool checkParameterHeaders(const QJsonObject &toolInputSchema, const QJsonObject &arguments,
                                      const HeaderList &headers, QString *problem);
};

#endif
