#include "mcpserverstreamablehttpstateless_p.h"

#include <QJsonArray>

#include <cmath>

/*
    The stateless revision's checks of a POST, in the order a client of the
    reference server sees them answered: batches, the envelope, the headers
    against the body, the version. What the host must judge (unknown
    methods, capabilities) is left to the host; its error answer is mapped
    to a status by httpStatusForError().
*/

const char McpServerStreamableHttpStateless::firstRevision[] = "2026-07-28";

namespace {

using Verdict = McpServerStreamableHttpStateless::Verdict;

const QLatin1String versionKey("io.modelcontextprotocol/protocolVersion");
const QLatin1String capabilitiesKey("io.modelcontextprotocol/clientCapabilities");
const QLatin1String clientInfoKey("io.modelcontextprotocol/clientInfo");
const QLatin1String logLevelKey("io.modelcontextprotocol/logLevel");
const QString mismatchPrefix = QStringLiteral("Bad Request: the request headers and body disagree: ");
// The revision a client that names none is taken to speak.
const QString unnamedLegacyRevision = QStringLiteral("2025-03-26");

QByteArrayView trimmedOws(QByteArrayView value)
{
    while (!value.isEmpty() && (value.front() == ' ' || value.front() == '\t'))
        value = value.sliced(1);
    while (!value.isEmpty() && (value.back() == ' ' || value.back() == '\t'))
        value.chop(1);
    return value;
}

const char *typeName(const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::Null:
        return "null";
    case QJsonValue::Bool:
        return "boolean";
    case QJsonValue::Double:
        return "number";
    case QJsonValue::String:
        return "string";
    case QJsonValue::Array:
        return "array";
    case QJsonValue::Object:
        return "object";
    case QJsonValue::Undefined:
        break;
    }
    return "undefined";
}

Verdict refused(int status, int code, const QString &message, const QJsonValue &id, const QJsonValue &data = QJsonValue(QJsonValue::Undefined))
{
    Verdict verdict;
    verdict.kind = Verdict::Kind::Refused;
    verdict.status = status;
    verdict.code = code;
    verdict.message = message;
    verdict.id = id;
    verdict.data = data;
    return verdict;
}

QJsonObject mismatch(const QString &header, const QString &body)
{
    return QJsonObject{{QStringLiteral("mismatch"), QJsonObject{{QStringLiteral("header"), header}, {QStringLiteral("body"), body}}}};
}

// The first problem of an envelope claim, as {key, problem}; empty when valid.
std::pair<QString, QString> envelopeProblem(const QJsonObject &meta)
{
    const QJsonValue version = meta.value(versionKey);
    if (!version.isString())
        return {versionKey, QStringLiteral("expected string, received %1").arg(QLatin1String(typeName(version)))};
    const QJsonValue capabilities = meta.value(capabilitiesKey);
    if (capabilities.isUndefined())
        return {capabilitiesKey, QStringLiteral("missing")};
    if (!capabilities.isObject())
        return {capabilitiesKey, QStringLiteral("expected object, received %1").arg(QLatin1String(typeName(capabilities)))};
    const QJsonValue info = meta.value(clientInfoKey);
    if (!info.isUndefined()) {
        const QJsonObject object = info.toObject();
        if (!info.isObject() || !object.value(QLatin1String("name")).isString() || !object.value(QLatin1String("version")).isString())
            return {clientInfoKey, QStringLiteral("expected an object with string name and version")};
    }
    const QJsonValue level = meta.value(logLevelKey);
    if (!level.isUndefined()) {
        static const QStringList levels{QStringLiteral("debug"), QStringLiteral("info"), QStringLiteral("notice"),
                                        QStringLiteral("warning"), QStringLiteral("error"), QStringLiteral("critical"),
                                        QStringLiteral("alert"), QStringLiteral("emergency")};
        if (!levels.contains(level.toString()))
            return {logLevelKey, QStringLiteral("expected one of %1").arg(levels.join(QLatin1String(", ")))};
    }
    return {};
}

bool isBase64Character(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// The text an argument is sent as in a header; false when it is never sent.
bool parameterText(const QJsonValue &argument, QString *text)
{
    switch (argument.type()) {
    case QJsonValue::String:
        *text = argument.toString();
        return true;
    case QJsonValue::Bool:
        *text = argument.toBool() ? QStringLiteral("true") : QStringLiteral("false");
        return true;
    case QJsonValue::Double: {
        const double number = argument.toDouble();
        if (std::isfinite(number) && number == std::floor(number) && std::fabs(number) < 9007199254740992.0)
            *text = QString::number(qint64(number));
        else
            *text = QString::number(number, 'g', 17);
        return true;
    }
    default:
        return false;
    }
}

}

bool McpServerStreamableHttpStateless::isStatelessVersion(QByteArrayView version)
{
    version = trimmedOws(version);
    if (version.size() != 10)
        return false;
    for (qsizetype i = 0; i < 10; ++i) {
        const char c = version.at(i);
        const bool dash = i == 4 || i == 7;
        if (dash ? c != '-' : (c < '0' || c > '9'))
            return false;
    }
    return version.compare(QByteArrayView(firstRevision)) >= 0;
}

bool McpServerStreamableHttpStateless::hasEnvelopeClaim(const QJsonObject &message)
{
    return message.value(QLatin1String("params")).toObject().value(QLatin1String("_meta")).toObject().contains(versionKey);
}

McpServerStreamableHttpStateless::Verdict McpServerStreamableHttpStateless::classify(const QJsonDocument &document, const HeaderHash &headers,
                                                                                     const QStringList &supported)
{
    const bool hasVersionHeader = headers.contains(QByteArrayLiteral("mcp-protocol-version"));
    const QByteArray headerVersion = trimmedOws(headers.value(QByteArrayLiteral("mcp-protocol-version"))).toByteArray();
    const bool modernHeader = isStatelessVersion(headerVersion);

    if (document.isArray()) {
        bool modern = modernHeader;
        const QJsonArray array = document.array();
        for (const QJsonValue &element : array)
            modern = modern || hasEnvelopeClaim(element.toObject());
        if (!modern)
            return Verdict();
        return refused(400, -32600,
                       QStringLiteral("Bad Request: JSON-RPC batches may not contain requests for protocol revision %1 or later")
                           .arg(QLatin1String(firstRevision)),
                       QJsonValue::Null);
    }

    const QJsonObject message = document.object();
    const bool claim = hasEnvelopeClaim(message);
    if (!claim && !modernHeader)
        return Verdict();

    const QJsonValue rawId = message.value(QLatin1String("id"));
    const QJsonValue id = rawId.isString() || rawId.isDouble() ? rawId : QJsonValue(QJsonValue::Null);
    const QJsonValue methodValue = message.value(QLatin1String("method"));
    if (message.value(QLatin1String("jsonrpc")).toString() != QLatin1String("2.0") || !methodValue.isString()
        || methodValue.toString().isEmpty() || (!rawId.isUndefined() && id.isNull()))
        return refused(400, -32600, QStringLiteral("Invalid Request"), id);
    const QString method = methodValue.toString();
    const QJsonObject params = message.value(QLatin1String("params")).toObject();
    const QJsonObject meta = params.value(QLatin1String("_meta")).toObject();

    if (method == QLatin1String("initialize") && !claim)
        return refused(400, -32020,
                       mismatchPrefix + QStringLiteral("an initialize request (legacy handshake) was sent with a modern MCP-Protocol-Version header"),
                       id, mismatch(QString::fromUtf8(headerVersion), QStringLiteral("initialize")));

    if (claim) {
        const auto [key, problem] = envelopeProblem(meta);
        if (!key.isEmpty()) {
            const QJsonValue claimed = meta.value(versionKey);
            const QString revision = claimed.isString() ? claimed.toString() : QLatin1String(firstRevision);
            return refused(400, -32602,
                           QStringLiteral("Invalid _meta envelope for protocol revision %1: %2: %3").arg(revision, key, problem), id,
                           QJsonObject{{QStringLiteral("envelope"), QJsonObject{{QStringLiteral("key"), key}, {QStringLiteral("problem"), problem}}}});
        }
    }
    const QString bodyVersion = meta.value(versionKey).toString();
    if (claim && hasVersionHeader && QString::fromUtf8(headerVersion) != bodyVersion)
        return refused(400, -32020,
                       mismatchPrefix + QStringLiteral("the body carries _meta protocolVersion=\"%1\" but the MCP-Protocol-Version header names \"%2\"")
                                            .arg(bodyVersion, QString::fromUtf8(headerVersion)),
                       id, mismatch(QString::fromUtf8(headerVersion), bodyVersion));

    const bool hasMethodHeader = headers.contains(QByteArrayLiteral("mcp-method"));
    const QString headerMethod = QString::fromUtf8(trimmedOws(headers.value(QByteArrayLiteral("mcp-method"))));
    if (hasMethodHeader && headerMethod != method)
        return refused(400, -32020,
                       mismatchPrefix + QStringLiteral("the body carries method=\"%1\" but the Mcp-Method header names \"%2\"").arg(method, headerMethod),
                       id, mismatch(headerMethod, method));

    if (!claim)
        return refused(400, -32602,
                       QStringLiteral("Invalid _meta envelope for protocol revision %1: _meta: missing").arg(QString::fromUtf8(headerVersion)), id,
                       QJsonObject{{QStringLiteral("envelope"), QJsonObject{{QStringLiteral("missing"), QJsonArray{QStringLiteral("_meta")}}}}});

    if (!supported.contains(bodyVersion))
        return refused(400, -32022, QStringLiteral("Unsupported protocol version: %1").arg(bodyVersion), id,
                       QJsonObject{{QStringLiteral("supported"), QJsonArray::fromStringList(supported)}, {QStringLiteral("requested"), bodyVersion}});

    const QString missing = QStringLiteral("(missing)");
    if (!hasVersionHeader)
        return refused(400, -32020,
                       mismatchPrefix + QStringLiteral("the body carries _meta protocolVersion=\"%1\" but the required MCP-Protocol-Version header is absent").arg(bodyVersion),
                       id, mismatch(missing, bodyVersion));
    if (!hasMethodHeader)
        return refused(400, -32020,
                       mismatchPrefix + QStringLiteral("the body carries method=\"%1\" but the required Mcp-Method header is absent").arg(method), id,
                       mismatch(missing, method));

    QLatin1String nameField;
    if (method == QLatin1String("tools/call") || method == QLatin1String("prompts/get"))
        nameField = QLatin1String("name");
    else if (method == QLatin1String("resources/read"))
        nameField = QLatin1String("uri");
    if (!nameField.isEmpty()) {
        const QJsonValue bodyName = params.value(nameField);
        const QString field = QLatin1String("params.") + nameField;
        const auto rawName = headers.constFind(QByteArrayLiteral("mcp-name"));
        QString headerName;
        if (rawName == headers.cend()) {
            if (bodyName.isString())
                return refused(400, -32020,
                               mismatchPrefix + QStringLiteral("the body carries %1=\"%2\" but the required Mcp-Name header is absent").arg(field, bodyName.toString()),
                               id, mismatch(missing, bodyName.toString()));
        } else if (!decodeHeaderValue(rawName.value(), &headerName)) {
            return refused(400, -32020, mismatchPrefix + QStringLiteral("the Mcp-Name header carries an invalid Base64 sentinel value"), id,
                           mismatch(QString::fromLatin1(rawName.value()), bodyName.toString()));
        } else if (!bodyName.isString() || headerName != bodyName.toString()) {
            return refused(400, -32020,
                           mismatchPrefix + QStringLiteral("the body carries %1=\"%2\" but the Mcp-Name header names \"%3\"").arg(field, bodyName.toString(), headerName),
                           id, mismatch(headerName, bodyName.toString()));
        }
    }

    Verdict verdict;
    verdict.kind = Verdict::Kind::Exchange;
    verdict.id = id;
    return verdict;
}

McpServerStreamableHttpStateless::Verdict McpServerStreamableHttpStateless::refuseLegacy(const QJsonDocument &document, const HeaderHash &headers,
                                                                                         const QStringList &supported)
{
    const QByteArray header = trimmedOws(headers.value(QByteArrayLiteral("mcp-protocol-version"))).toByteArray();
    QString requested = header.isEmpty() ? unnamedLegacyRevision : QString::fromUtf8(header);
    QJsonValue id = QJsonValue::Null;
    if (document.isObject()) {
        const QJsonObject message = document.object();
        // Notifications and responses of an older client are of no use here,
        // and a refusal of them would reach no one.
        if (!message.contains(QLatin1String("id")) || !message.contains(QLatin1String("method"))) {
            Verdict verdict;
            verdict.kind = Verdict::Kind::Dropped;
            return verdict;
        }
        const QJsonValue rawId = message.value(QLatin1String("id"));
        if (rawId.isString() || rawId.isDouble())
            id = rawId;
        const QJsonValue offered = message.value(QLatin1String("params")).toObject().value(QLatin1String("protocolVersion"));
        if (message.value(QLatin1String("method")).toString() == QLatin1String("initialize") && offered.isString())
            requested = offered.toString();
    }
    return refused(400, -32022, QStringLiteral("Unsupported protocol version: %1").arg(requested), id,
                   QJsonObject{{QStringLiteral("supported"), QJsonArray::fromStringList(supported)}, {QStringLiteral("requested"), requested}});
}

bool McpServerStreamableHttpStateless::decodeHeaderValue(QByteArrayView raw, QString *value)
{
    raw = trimmedOws(raw);
    static constexpr QByteArrayView prefix("=?base64?");
    static constexpr QByteArrayView suffix("?=");
    QByteArray bytes;
    if (raw.size() >= prefix.size() + suffix.size() && raw.first(prefix.size()).compare(prefix, Qt::CaseInsensitive) == 0
        && raw.endsWith(suffix)) {
        const QByteArrayView encoded = raw.sliced(prefix.size(), raw.size() - prefix.size() - suffix.size());
        // Strictly: whole groups of four, padding only at the end. A lenient
        // decoder would let two spellings stand for one name.
        if (encoded.size() % 4 != 0)
            return false;
        for (qsizetype i = 0; i < encoded.size(); ++i) {
            const char c = encoded.at(i);
            if (isBase64Character(c))
                continue;
            const qsizetype fromEnd = encoded.size() - i;
            if (c != '=' || fromEnd > 2 || (fromEnd == 2 && encoded.at(i + 1) != '='))
                return false;
        }
        const auto decoded = QByteArray::fromBase64Encoding(encoded.toByteArray(), QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded)
            return false;
        bytes = decoded.decoded;
    } else {
        bytes = raw.toByteArray();
    }
    if (!QUtf8StringView(bytes).isValidUtf8())
        return false;
    *value = QString::fromUtf8(bytes);
    return true;
}

int McpServerStreamableHttpStateless::httpStatusForError(int code)
{
    switch (code) {
    case -32601:
        return 404;
    case -32020:
    case -32021:
    case -32022:
    case -32600:
    case -32700:
        return 400;
    }
    return 200;
}

bool McpServerStreamableHttpStateless::checkParameterHeaders(const QJsonObject &toolInputSchema, const QJsonObject &arguments,
                                                             const HeaderList &headers, QString *problem)
{
    const QJsonObject properties = toolInputSchema.value(QLatin1String("properties")).toObject();
    for (auto it = properties.constBegin(); it != properties.constEnd(); ++it) {
        const QJsonValue declared = it.value().toObject().value(QLatin1String("x-mcp-header"));
        if (!declared.isString() || declared.toString().isEmpty())
            continue;
        const QByteArray name = "mcp-param-" + declared.toString().toUtf8().toLower();
        const QByteArray *raw = nullptr;
        for (const auto &header : headers) {
            if (header.first.compare(name, Qt::CaseInsensitive) == 0)
                raw = &header.second;
        }
        const QString headerName = QLatin1String("Mcp-Param-") + declared.toString();
        QString expected;
        const bool sent = parameterText(arguments.value(it.key()), &expected);
        QString value;
        if (!sent) {
            if (raw) {
                if (problem)
                    *problem = QStringLiteral("the %1 header is present but the argument %2 is not a string, number or boolean").arg(headerName, it.key());
                return false;
            }
            continue;
        }
        if (!raw) {
            if (problem)
                *problem = QStringLiteral("the argument %1 is \"%2\" but the %3 header is absent").arg(it.key(), expected, headerName);
            return false;
        }
        if (!decodeHeaderValue(*raw, &value)) {
            if (problem)
                *problem = QStringLiteral("the %1 header carries an invalid Base64 sentinel value").arg(headerName);
            return false;
        }
        bool same = value == expected;
        if (!same && arguments.value(it.key()).isDouble()) {
            // A number may be spelt in more than one way.
            bool ok = false;
            const double number = value.toDouble(&ok);
            same = ok && number == arguments.value(it.key()).toDouble();
        }
        if (!same) {
            if (problem)
                *problem = QStringLiteral("the argument %1 is \"%2\" but the %3 header names \"%4\"").arg(it.key(), expected, headerName, value);
            return false;
        }
    }
    return true;
}
