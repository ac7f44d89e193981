/*
 * Judges a parsed POST by its body and headers alone and keeps no state between calls. classify()
 * sorts a message three ways: a default Verdict leaves it to the session path, Exchange accepts it
 * as stateless, and Refused carries the HTTP status, JSON-RPC code and data of the answer.
 * refuseLegacy() builds the refusal for a message of an older revision. Later,
 * checkParameterHeaders() compares a tool's arguments with their headers, using the same
 * decodeHeaderValue() that classify() uses for Mcp-Name, and httpStatusForError() gives the status
 * for an error code.
 */
#include "mcpserverstreamablehttpstateless_p.h"

#include <QJsonArray>
#include <QRegularExpression>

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

// The presence of versionKey alone makes a body claim the stateless revision. capabilitiesKey is
// the other key a request must have; the two after it are checked only when present.
const QLatin1String versionKey("io.modelcontextprotocol/protocolVersion");
const QLatin1String capabilitiesKey("io.modelcontextprotocol/clientCapabilities");
const QLatin1String clientInfoKey("io.modelcontextprotocol/clientInfo");
const QLatin1String logLevelKey("io.modelcontextprotocol/logLevel");
const QString mismatchPrefix = QStringLiteral("Bad Request: the request headers and body disagree: ");
// The revision a client that names none is taken to speak.
const QString unnamedLegacyRevision = QStringLiteral("2025-03-26");

// Strips spaces and tabs only. The result is a view into the caller's bytes, so it must be used or
// copied before those bytes go away.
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

// A header that disagrees with the body: the data names the header's value
// and what the body says.
Verdict mismatchRefusal(const QString &header, const QString &body, const QJsonValue &id)
{
    return refused(400, -32020, mismatchPrefix + body, id,
                   QJsonObject{{QStringLiteral("mismatch"), QJsonObject{{QStringLiteral("header"), header}, {QStringLiteral("body"), body}}}});
}

// The first problem of an envelope claim, as {key, problem}; empty when
// valid. Missing keys come first.
std::pair<QString, QString> envelopeProblem(const QJsonObject &meta)
{
    // Both required keys are looked for before either type is checked: a version of 5 with no
    // capabilities is reported as missing capabilities, not as a wrong type.
    for (const QLatin1String &key : {versionKey, capabilitiesKey}) {
        if (!meta.contains(key))
            return {key, QStringLiteral("missing")};
    }
    const auto expected = [](const char *type, const QJsonValue &value) {
        return QStringLiteral("Invalid input: expected %1, received %2").arg(QLatin1String(type), QLatin1String(typeName(value)));
    };
    const QJsonValue version = meta.value(versionKey);
    if (!version.isString())
        return {versionKey, expected("string", version)};
    const QJsonValue capabilities = meta.value(capabilitiesKey);
    if (!capabilities.isObject())
        return {capabilitiesKey, expected("object", capabilities)};
    // Client info may be absent, but once given it needs both members as strings. A missing name
    // reads as undefined, so the problem is "expected string, received undefined" under the key
    // with ".name" appended.
    const QJsonValue info = meta.value(clientInfoKey);
    if (!info.isUndefined()) {
        if (!info.isObject())
            return {clientInfoKey, expected("object", info)};
        for (const QLatin1String member : {QLatin1String("name"), QLatin1String("version")}) {
            const QJsonValue value = info.toObject().value(member);
            if (!value.isString())
                return {QString(clientInfoKey) + QLatin1Char('.') + member, expected("string", value)};
        }
    }
    // A level that is not a string becomes an empty string here, which is not in the list, so it
    // gets the same refusal as an unknown level.
    const QJsonValue level = meta.value(logLevelKey);
    if (!level.isUndefined()) {
        static const QStringList levels{QStringLiteral("debug"), QStringLiteral("info"), QStringLiteral("notice"),
                                        QStringLiteral("warning"), QStringLiteral("error"), QStringLiteral("critical"),
                                        QStringLiteral("alert"), QStringLiteral("emergency")};
        if (!levels.contains(level.toString()))
            return {logLevelKey, QStringLiteral("Invalid option: expected one of %1").arg(levels.join(QLatin1String("|")))};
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
        // Below 2^53 a double holds every whole number exactly, so 42.0 is written "42" and the
        // cast cannot overflow. Other numbers get 17 significant digits, enough to read back the
        // same double: 0.1 becomes "0.10000000000000001". A header saying "0.1" therefore differs
        // as text and is matched by the numeric comparison in checkParameterHeaders().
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

// The shape is tested first because the comparison below is bytewise: only with fixed-width digits
// and dashes in places 4 and 7 does byte order equal date order. 2025-03-26 sorts before
// firstRevision and gives false, while firstRevision itself gives true.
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
    // toObject() turns a missing or differently typed member into an empty object, so a broken
    // chain simply gives false. The key's value is not looked at: a version of the wrong type
    // still counts as a claim and is refused later instead of reaching the session path.
    return message.value(QLatin1String("params")).toObject().value(QLatin1String("_meta")).toObject().contains(versionKey);
}

McpServerStreamableHttpStateless::Verdict McpServerStreamableHttpStateless::classify(const QJsonDocument &document, const HeaderHash &headers,
                                                                                     const QStringList &supported)
{
    // Names are looked up in lower case, so the hash must be filled with lower-cased names.
    const bool hasVersionHeader = headers.contains(QByteArrayLiteral("mcp-protocol-version"));
    // The trimmed view may point into a temporary returned by value(), so it is turned into a
    // QString within the same expression.
    const QString headerVersion = QString::fromUtf8(trimmedOws(headers.value(QByteArrayLiteral("mcp-protocol-version"))));
    const bool modernHeader = isStatelessVersion(headerVersion.toUtf8());

    if (document.isArray()) {
        // Only a claim in the body makes a batch stateless: a batch is
        // always answered on the session path otherwise.
        const QJsonArray array = document.array();
        // One claiming element refuses the whole batch, under a null id because no single request
        // can be named. Elements that are not objects become empty ones and claim nothing.
        for (const QJsonValue &element : array) {
            if (hasEnvelopeClaim(element.toObject()))
                return refused(400, -32600,
                               QStringLiteral("Bad Request: JSON-RPC batches may not contain requests for protocol revision %1 or later")
                                   .arg(QLatin1String(firstRevision)),
                               QJsonValue::Null);
        }
        return Verdict();
    }

    const QJsonObject message = document.object();
    const bool claim = hasEnvelopeClaim(message);
    // With neither sign of the stateless revision the message leaves before any validation, so
    // even a malformed one is not refused here.
    if (!claim && !modernHeader)
        return Verdict();

    const QJsonValue rawId = message.value(QLatin1String("id"));
    // Only a string or a number is echoed as an id. An id of true becomes null here, and since the
    // raw id was present the next test refuses the message; an absent id passes that test and
    // marks a notification.
    const QJsonValue id = rawId.isString() || rawId.isDouble() ? rawId : QJsonValue(QJsonValue::Null);
    const QJsonValue methodValue = message.value(QLatin1String("method"));
    if (message.value(QLatin1String("jsonrpc")).toString() != QLatin1String("2.0") || !methodValue.isString()
        || methodValue.toString().isEmpty() || (!rawId.isUndefined() && id.isNull()))
        return refused(400, -32600, QStringLiteral("Invalid Request"), id);
    const QString method = methodValue.toString();
    const QJsonObject params = message.value(QLatin1String("params")).toObject();
    const QJsonValue rawMeta = params.value(QLatin1String("_meta"));
    const QJsonObject meta = rawMeta.toObject();
    const QJsonValue claimed = meta.value(versionKey);
    const QString claimedVersion = claimed.toString();
    const bool hasMethodHeader = headers.contains(QByteArrayLiteral("mcp-method"));
    const QString headerMethod = QString::fromUtf8(trimmedOws(headers.value(QByteArrayLiteral("mcp-method"))));

    // A notification needs no capabilities, no Mcp-Method header and no entry in the supported
    // list, all of which a request must have. With a modern header and no claim it becomes an
    // exchange unless the method header disagrees.
    if (rawId.isUndefined()) {
        // A notification answers nothing: only what contradicts itself is
        // refused.
        if (claim) {
            if (!claimed.isString()) {
                const QString problem = QStringLiteral("Invalid input: expected string, received %1").arg(QLatin1String(typeName(claimed)));
                return refused(400, -32602, QStringLiteral("Invalid _meta envelope for protocol revision %1: %2: %3").arg(QLatin1String(firstRevision), versionKey, problem),
                               id, QJsonObject{{QStringLiteral("envelope"), QJsonObject{{QStringLiteral("key"), versionKey}, {QStringLiteral("problem"), problem}}}});
            }
            // This runs before the revision test below, so a claim of an older revision reaches
            // the session path only when the header is absent or names the same version.
            if (hasVersionHeader && headerVersion != claimedVersion)
                return mismatchRefusal(headerVersion,
                                       QStringLiteral("the notification envelope names protocol version %1 but the MCP-Protocol-Version header names %2").arg(claimedVersion, headerVersion),
                                       id);
            if (!isStatelessVersion(claimedVersion.toUtf8()))
                return Verdict();
        }
        if (hasMethodHeader && headerMethod != method)
            return mismatchRefusal(headerMethod, QStringLiteral("the notification body names method %1 but the Mcp-Method header names %2").arg(method, headerMethod), id);
        Verdict verdict;
        verdict.kind = Verdict::Kind::Exchange;
        return verdict;
    }

    // An initialize with a complete, well-typed envelope of a stateless revision is handled like
    // any other request. Otherwise it is taken as the legacy handshake: it goes to the session
    // path, or is refused when the header is modern. A faulty envelope on an initialize is thus
    // never reported as an envelope problem.
    const bool validClaim = claim && isStatelessVersion(claimedVersion.toUtf8()) && envelopeProblem(meta).first.isEmpty();
    if (method == QLatin1String("initialize") && !validClaim) {
        if (!modernHeader)
            return Verdict();
        return mismatchRefusal(headerVersion, QStringLiteral("an initialize request (legacy handshake) was sent with a modern MCP-Protocol-Version header"), id);
    }

    if (claim) {
        // Only presence and types are judged here. A claimed version that is any string passes,
        // and the supported list below decides about it.
        const auto [key, problem] = envelopeProblem(meta);
        if (!key.isEmpty())
            return refused(400, -32602, QStringLiteral("Invalid _meta envelope for protocol revision %1: %2: %3").arg(QLatin1String(firstRevision), key, problem), id,
                           QJsonObject{{QStringLiteral("envelope"), QJsonObject{{QStringLiteral("key"), key}, {QStringLiteral("problem"), problem}}}});
        // Headers that are present are compared now, but absent ones are refused only after the
        // version check. A client with an unsupported version and no headers thus learns the
        // supported versions first.
        if (hasVersionHeader && headerVersion != claimedVersion)
            return mismatchRefusal(headerVersion,
                                   QStringLiteral("the body envelope names protocol version %1 but the MCP-Protocol-Version header names %2").arg(claimedVersion, headerVersion), id);
        if (hasMethodHeader && headerMethod != method)
            return mismatchRefusal(headerMethod, QStringLiteral("the body names method %1 but the Mcp-Method header names %2").arg(method, headerMethod), id);
    } else {
        // A modern header over a body without the envelope.
        QStringList missing;
        // Without a _meta object only "_meta" is listed. With one, the version key is always
        // listed, since its presence would have made this a claim; the capabilities key joins it
        // if that is absent too.
        if (!rawMeta.isObject()) {
            missing.append(QStringLiteral("_meta"));
        } else {
            for (const QLatin1String &key : {versionKey, capabilitiesKey}) {
                if (!meta.contains(key))
                    missing.append(key);
            }
        }
        return refused(400, -32602,
                       QStringLiteral("Invalid params: the MCP-Protocol-Version header names protocol revision %1, but the request is missing the required per-request envelope key(s): %2")
                           .arg(headerVersion, missing.join(QLatin1String(", "))),
                       id, QJsonObject{{QStringLiteral("envelope"), QJsonObject{{QStringLiteral("missing"), QJsonArray::fromStringList(missing)}}}});
    }

    // The branch without a claim has returned, so claimedVersion is a checked string from here on.
    // The match is exact, and the data lists what the client may use instead.
    if (!supported.contains(claimedVersion))
        return refused(400, -32022, QStringLiteral("Unsupported protocol version: %1").arg(claimedVersion), id,
                       QJsonObject{{QStringLiteral("supported"), QJsonArray::fromStringList(supported)}, {QStringLiteral("requested"), claimedVersion}});

    const QString missing = QStringLiteral("(missing)");
    if (!hasVersionHeader)
        return mismatchRefusal(missing, QStringLiteral("the body envelope names protocol version %1 but the required MCP-Protocol-Version header is absent").arg(claimedVersion), id);
    if (!hasMethodHeader)
        return mismatchRefusal(missing, QStringLiteral("the body names method %1 but the required Mcp-Method header is absent").arg(method), id);

    // The body field that Mcp-Name mirrors, for the methods that have one.
    static const QHash<QString, QString> nameSources{
        {QStringLiteral("tools/call"), QStringLiteral("name")},     {QStringLiteral("prompts/get"), QStringLiteral("name")},
        {QStringLiteral("resources/read"), QStringLiteral("uri")},  {QStringLiteral("tasks/get"), QStringLiteral("taskId")},
        {QStringLiteral("tasks/update"), QStringLiteral("taskId")}, {QStringLiteral("tasks/cancel"), QStringLiteral("taskId")},
    };
    // Other methods give an empty field and skip the name check, so an Mcp-Name header sent with
    // them is ignored.
    const QString field = nameSources.value(method);
    if (!field.isEmpty()) {
        const QJsonValue bodyName = params.value(field);
        // Looking up the entry itself keeps an absent header apart from an empty one: an empty
        // header is compared as an empty name.
        const auto rawName = headers.constFind(QByteArrayLiteral("mcp-name"));
        if (rawName == headers.cend()) {
            // Without a name in the body there is nothing to mirror; the
            // host refuses such a request itself.
            if (bodyName.isString())
                return mismatchRefusal(missing,
                                       QStringLiteral("the body carries params.%1=\"%2\" but the required Mcp-Name header is absent").arg(field, bodyName.toString()), id);
        } else {
            // The header is reported in the data as it was sent, but compared in decoded form:
            // "=?base64?ZWNobw==?=" matches a body name of "echo". The header must decode even
            // when the body has no string to compare it with.
            const QString normalized = QString::fromUtf8(trimmedOws(rawName.value()));
            QString headerName;
            if (!decodeHeaderValue(rawName.value(), &headerName))
                return mismatchRefusal(normalized, QStringLiteral("the Mcp-Name header carries an invalid Base64 sentinel value"), id);
            if (bodyName.isString() && headerName != bodyName.toString())
                return mismatchRefusal(normalized,
                                       QStringLiteral("the body carries params.%1=\"%2\" but the Mcp-Name header names \"%3\"").arg(field, bodyName.toString(), headerName), id);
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
    // The version reported back comes from the header, or is the unnamed default when the header
    // is absent or blank. An initialize overrides both further down with the version it offers in
    // its params.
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
    // The length test keeps prefix and suffix from sharing a character. "=?base64?=" has 10
    // characters, starts with the 9 of the prefix and ends with the suffix; without the test the
    // slice length would be 10 - 9 - 2 = -1. It is taken as plain text.
    if (raw.size() >= prefix.size() + suffix.size() && raw.startsWith(prefix)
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
            // fromEnd is 1 for the last character and 2 for the one before it. In "ZWNobw==" the
            // '=' at index 6 has fromEnd 2 and is followed by another '=', so both pass. In "ZW=o"
            // the '=' also has fromEnd 2, but 'o' follows, so it fails.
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
    // Plain and decoded values are both checked, because fromUtf8() would replace bad bytes and so
    // could make different headers compare equal. On failure the caller's value stays unchanged.
    if (!QUtf8StringView(bytes).isValidUtf8())
        return false;
    *value = QString::fromUtf8(bytes);
    return true;
}

// Codes not listed, such as -32602, give 200. The refusals built in classify() do not depend on
// this mapping: they set their own status, so a -32602 from there goes out with 400.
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
    // The problem pointer may be null when the caller wants only the yes or no.
    const auto fail = [problem](const QString &text) {
        if (problem)
            *problem = text;
        return false;
    };
    // Only the schema's top-level properties are walked. A schema without properties passes, and
    // parameter headers that no property declares are not looked at.
    const QJsonObject properties = toolInputSchema.value(QLatin1String("properties")).toObject();
    for (auto it = properties.constBegin(); it != properties.constEnd(); ++it) {
        const QJsonValue declared = it.value().toObject().value(QLatin1String("x-mcp-header"));
        if (!declared.isString() || declared.toString().isEmpty())
            continue;
        const QString headerName = QLatin1String("Mcp-Param-") + declared.toString();
        const QByteArray wanted = headerName.toUtf8();
        const QByteArray *raw = nullptr;
        // The loop does not stop at a match, so the last of several headers with the same name
        // counts. A declared "Region" is found as "mcp-param-region" because case is ignored. The
        // pointer refers into the caller's list.
        for (const auto &header : headers) {
            if (header.first.compare(wanted, Qt::CaseInsensitive) == 0)
                raw = &header.second;
        }
        const QJsonValue argument = arguments.value(it.key());
        // No value, no header to expect; one that came anyway is ignored.
        if (argument.isUndefined() || argument.isNull())
            continue;
        // Objects and arrays have no header form, so they fail with or without the header. Only
        // strings, booleans and numbers go on, which is why the result of parameterText() below
        // needs no check.
        if (argument.isObject() || argument.isArray()) {
            if (!raw)
                return fail(QStringLiteral("the body carries a non-primitive %1 but the %2 header is absent").arg(it.key(), headerName));
            return fail(QStringLiteral("the %1 header is present but the body carries a non-primitive %2").arg(headerName, it.key()));
        }
        // A JSON document holds an array or object at its top, so the value is wrapped in an array
        // and the two brackets are cut off: ["a"] becomes "a" with its quotes. The text serves the
        // messages only.
        const QString body = QString::fromUtf8(QJsonDocument(QJsonArray{argument}).toJson(QJsonDocument::Compact).chopped(1).mid(1));
        if (!raw)
            return fail(QStringLiteral("the body carries %1=%2 but the %3 header is absent").arg(it.key(), body, headerName));
        QString value;
        if (!decodeHeaderValue(*raw, &value))
            return fail(QStringLiteral("the %1 header carries an invalid Base64 sentinel value").arg(headerName));
        QString expected;
        parameterText(argument, &expected);
        // Strings and booleans must match exactly, including case: "True" is not the text of a
        // true argument.
        bool same = value == expected;
        if (!same && argument.isDouble()) {
            // A number may be spelt in more than one way: 42.0 is 42.
            static const QRegularExpression decimal(QStringLiteral("^-?(0|[1-9][0-9]*)(\\.[0-9]+)?([eE][+-]?[0-9]+)?$"));
            bool ok = false;
            const double number = value.toDouble(&ok);
            same = ok && decimal.match(value).hasMatch() && number == argument.toDouble();
        }
        if (!same) {
            // Written as a JSON string, the decoded header has its quotes and control characters
            // escaped in the message. The first mismatch ends the check, so only one problem is
            // reported.
            const QString decoded = QString::fromUtf8(QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact).chopped(1).mid(1));
            return fail(QStringLiteral("the %1 header decodes to %2 but the body carries %3=%4").arg(headerName, decoded, it.key(), body));
        }
    }
    return true;
}
