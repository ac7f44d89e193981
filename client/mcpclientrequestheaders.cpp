/*
 * Derives HTTP headers from a JSON-RPC message, and checks which tool arguments may be mirrored
 * into headers of their own. toolDeclarations() walks an input schema with visit() and yields
 * either argument paths with header names or the first problem. headers() later takes that result,
 * follows each path through the call's arguments with valueAt(), turns the value into text with
 * argumentText() and makes it fit for a header with encodeValue(). Nothing is kept between calls.
 */
#include "mcpclientrequestheaders_p.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonValue>
#include <QLocale>

#include <cmath>
#include <cstring>
#include <optional>

namespace {

const QString MetaProtocolVersion = QStringLiteral("io.modelcontextprotocol/protocolVersion");
const QString HeaderKey = QStringLiteral("x-mcp-header");
const QString Base64Prefix = QStringLiteral("=?base64?");
const QString Base64Suffix = QStringLiteral("?=");

// Subschemas off the chain of "properties": a declaration there cannot be
// mirrored, because no single argument path leads to it.
const char *const offChainKeywords[] = {"items", "prefixItems", "contains", "additionalProperties", "unevaluatedProperties",
                                        "unevaluatedItems", "propertyNames", "patternProperties", "dependentSchemas",
                                        "oneOf", "anyOf", "allOf", "not", "if", "then", "else", "$defs", "definitions"};
// Of these, the ones whose value maps names to subschemas.
bool mapsNamesToSchemas(const QString &keyword)
{
    return keyword == QLatin1String("patternProperties") || keyword == QLatin1String("dependentSchemas")
        || keyword == QLatin1String("$defs") || keyword == QLatin1String("definitions");
}

bool isTokenChar(QChar c)
{
    const ushort u = c.unicode();
    if ((u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z'))
        return true;
    // strchr() also finds the terminating zero, hence the test for 0; the bound of 0x80 keeps the
    // narrowing to char from turning another character into a listed one.
    return u != 0 && u < 0x80 && std::strchr("!#$%&'*+-.^_`|~", char(u)) != nullptr;
}

bool isToken(const QString &name)
{
    if (name.isEmpty())
        return false;
    for (const QChar c : name) {
        if (!isTokenChar(c))
            return false;
    }
    return true;
}

bool needsBase64(const QString &value)
{
    if (value.isEmpty())
        return true;
    // A value that already looks encoded is encoded once more, so that a receiver decoding once
    // gets back exactly this text.
    if (value.startsWith(Base64Prefix) && value.endsWith(Base64Suffix))
        return true;
    for (const QChar c : value) {
        const ushort u = c.unicode();
        if (u != '\t' && (u < 0x20 || u > 0x7e))
            return true;
    }
    // Field parsing strips white space at either end; such a value would arrive changed.
    const auto isSpace = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };
    // front() and back() need a non-empty string, which the first test ensures.
    return isSpace(value.front()) || isSpace(value.back());
}

// A value fit for a header of our own making (version, method), or nothing.
std::optional<QByteArray> plainValue(const QJsonValue &value)
{
    if (!value.isString() || needsBase64(value.toString()))
        return std::nullopt;
    // Lossless, since needsBase64() has let through only TAB and printable ASCII.
    return value.toString().toLatin1();
}

// The argument as text: strings as they are, booleans true/false, finite
// numbers in decimal. Integers beyond what a double holds exactly are left
// out rather than sent rounded.
std::optional<QString> argumentText(const QJsonValue &value)
{
    if (value.isString())
        return value.toString();
    if (value.isBool())
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    if (!value.isDouble())
        return std::nullopt;
    const double number = value.toDouble();
    if (!std::isfinite(number))
        return std::nullopt;
    constexpr double maxExact = 9007199254740991.0; // 2^53 - 1
    if (std::trunc(number) == number) {
        // 2^53 + 1 is read as the double 2^53, so from there on the value may no longer be the one
        // that was written.
        if (std::fabs(number) > maxExact)
            return std::nullopt;
        // Going through an integer avoids the exponent form: 1000000 stays "1000000" instead of
        // becoming "1e+06".
        return QString::number(qint64(number));
    }
    return QString::number(number, 'g', QLocale::FloatingPointShortest);
}

// One instance is passed through the whole recursion, so duplicate names are found across all
// branches of the schema.
struct Scan {
    McpClientRequestHeaders::ToolDeclarations result;
    QHash<QString, QString> seen; // lower-cased name -> name as declared
};

QString pathName(const QStringList &path)
{
    return path.isEmpty() ? QStringLiteral("<root>") : path.join(QLatin1Char('.'));
}

// Returns false at the first problem, which it records.
bool visit(const QJsonValue &node, const QStringList &path, bool onChain, Scan &scan)
{
    // Schemas may also be plain booleans, as in "additionalProperties": false; they can hold no
    // declaration.
    if (!node.isObject())
        return true;
    const QJsonObject schema = node.toObject();
    const auto fail = [&scan](const QString &problem) {
        scan.result.problem = problem;
        return false;
    };
    const auto declared = schema.constFind(HeaderKey);
    if (declared != schema.constEnd()) {
        // The root counts as on the chain but has an empty path, so it names no argument and is
        // refused as well.
        if (!onChain || path.isEmpty())
            return fail(QStringLiteral("%1: x-mcp-header is only allowed on a property reached through \"properties\" alone")
                            .arg(pathName(path)));
        const QJsonValue declaration = declared.value();
        const QString name = declaration.toString();
        if (!declaration.isString() || name.isEmpty())
            return fail(QStringLiteral("%1: x-mcp-header must be a non-empty string").arg(pathName(path)));
        if (!isToken(name))
            return fail(QStringLiteral("%1: x-mcp-header '%2' is not an HTTP header name (no spaces, controls, delimiters "
                                       "or non-ASCII letters)").arg(pathName(path), name));
        const QString type = schema.value(QLatin1String("type")).toString();
        if (type != QLatin1String("string") && type != QLatin1String("integer") && type != QLatin1String("boolean"))
            return fail(QStringLiteral("%1: x-mcp-header is only allowed on a string, integer or boolean property, not %2")
                            .arg(pathName(path), type.isEmpty() ? QStringLiteral("<none>") : type));
        // HTTP header names ignore letter case, so "Region" and "region" would be the same header.
        const QString lower = name.toLower();
        if (scan.seen.contains(lower))
            return fail(QStringLiteral("x-mcp-header '%1' is declared twice (also as '%2')").arg(name, scan.seen.value(lower)));
        scan.seen.insert(lower, name);
        scan.result.parameters.append({path, name.toLatin1()});
    }
    const QJsonObject properties = schema.value(QLatin1String("properties")).toObject();
    // Each level adds its key: a declaration "Region" on b inside a is recorded with the path a,
    // b. onChain is handed down unchanged, so below an off-chain keyword it stays false.
    for (auto it = properties.constBegin(); it != properties.constEnd(); ++it) {
        if (!visit(it.value(), path + QStringList{it.key()}, onChain, scan))
            return false;
    }
    for (const char *keyword : offChainKeywords) {
        const QString key = QLatin1String(keyword);
        const QJsonValue sub = schema.value(key);
        if (sub.isUndefined())
            continue;
        // The brackets tell a keyword from a property in problem texts, as in "a.<items>.b".
        const QStringList subPath = path + QStringList{QLatin1Char('<') + key + QLatin1Char('>')};
        // Brings three shapes to one list: an array gives its elements (oneOf), a name map its
        // values ($defs), anything else is a single subschema (not).
        QJsonArray branches;
        if (sub.isArray())
            branches = sub.toArray();
        else if (sub.isObject() && mapsNamesToSchemas(key))
            for (const QJsonValue &branch : sub.toObject())
                branches.append(branch);
        else
            branches.append(sub);
        for (const QJsonValue &branch : std::as_const(branches)) {
            if (!visit(branch, subPath, false, scan))
                return false;
        }
    }
    return true;
}

// A missing key or a step into a non-object ends as Undefined, for which argumentText() gives no
// text and headers() no header.
QJsonValue valueAt(const QJsonObject &root, const QStringList &path)
{
    QJsonValue node = root;
    for (const QString &key : path) {
        if (!node.isObject())
            return QJsonValue(QJsonValue::Undefined);
        node = node.toObject().value(key);
    }
    return node;
}

} // namespace

QString McpClientRequestHeaders::envelopeVersion(const QJsonObject &message)
{
    // Missing or mistyped levels turn into empty objects, so the chain needs no checks and ends in
    // an empty string.
    const QJsonValue version = message.value(QLatin1String("params")).toObject().value(QLatin1String("_meta")).toObject().value(MetaProtocolVersion);
    return version.toString();
}

QByteArray McpClientRequestHeaders::encodeValue(const QString &value)
{
    if (!needsBase64(value))
        return value.toLatin1();
    // For example, "é" is C3 A9 in UTF-8 and becomes "=?base64?w6k=?=".
    return Base64Prefix.toLatin1() + value.toUtf8().toBase64() + Base64Suffix.toLatin1();
}

McpClientRequestHeaders::ToolDeclarations McpClientRequestHeaders::toolDeclarations(const QJsonObject &inputSchema)
{
    Scan scan;
    // Declarations found before the problem are dropped, so a result never holds both parameters
    // and a problem.
    if (!visit(inputSchema, QStringList(), true, scan))
        scan.result.parameters.clear();
    return scan.result;
}

McpClientRequestHeaders::HeaderList McpClientRequestHeaders::headers(const QJsonObject &message, const ToolDeclarations *tool)
{
    HeaderList list;
    const QJsonObject params = message.value(QLatin1String("params")).toObject();
    const QJsonValue claimed = params.value(QLatin1String("_meta")).toObject().value(MetaProtocolVersion);
    // Without a version string there are no headers at all. A string unfit for a header still
    // passes here and costs only the version header.
    if (!claimed.isString())
        return list;
    if (const std::optional<QByteArray> version = plainValue(claimed))
        list.append({QByteArrayLiteral("MCP-Protocol-Version"), *version});
    const QJsonValue methodValue = message.value(QLatin1String("method"));
    if (const std::optional<QByteArray> method = plainValue(methodValue))
        list.append({QByteArrayLiteral("Mcp-Method"), *method});

    const QString method = methodValue.toString();
    QJsonValue name;
    if (method == QLatin1String("tools/call") || method == QLatin1String("prompts/get"))
        name = params.value(QLatin1String("name"));
    else if (method == QLatin1String("resources/read"))
        name = params.value(QLatin1String("uri"));
    // Unlike version and method, an unfit name is encoded rather than left out. For other methods
    // name is still null and adds nothing.
    if (name.isString())
        list.append({QByteArrayLiteral("Mcp-Name"), encodeValue(name.toString())});

    if (method != QLatin1String("tools/call") || !tool || !tool->problem.isEmpty())
        return list;
    const QJsonObject arguments = params.value(QLatin1String("arguments")).toObject();
    for (const Parameter &parameter : tool->parameters) {
        // With the path a, b and the name Region, the arguments {"a": {"b": true}} give
        // "Mcp-Param-Region: true".
        if (const std::optional<QString> text = argumentText(valueAt(arguments, parameter.path)))
            list.append({QByteArrayLiteral("Mcp-Param-") + parameter.name, encodeValue(*text)});
    }
    return list;
}
