// Fuzz target for the stateless checks of a POST: the Mcp-Name and
// Mcp-Param-* value decoder and the classification of body and headers.
// Beyond memory errors it checks what the server relies on: a decoded value
// survives being sent again in the =?base64?...?= form, a verdict is one of
// the known answers, a refusal echoes only an id the body carries, and a
// body is taken as a stateless exchange only with every required header
// agreeing with it.
#include "mcpserverstreamablehttpstateless_p.h"

#include <QJsonObject>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

using Stateless = McpServerStreamableHttpStateless;

void check(bool condition, const char *what)
{
    if (!condition) {
        std::fprintf(stderr, "stateless request: %s\n", what);
        std::abort();
    }
}

}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Layout: header lines ("name: value\n") up to an empty line, then the
    // body. The first header's value is also fed to the decoder on its own.
    const QByteArray input(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    const qsizetype split = input.indexOf("\n\n");
    const QByteArray head = split < 0 ? QByteArray() : input.left(split);
    const QByteArray body = split < 0 ? input : input.mid(split + 2);

    QHash<QByteArray, QByteArray> headers;
    QByteArray firstValue;
    for (const QByteArray &line : head.split('\n')) {
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0)
            continue;
        const QByteArray value = line.mid(colon + 1);
        if (headers.isEmpty())
            firstValue = value;
        headers.insert(line.left(colon).toLower(), value);
    }

    QString decoded;
    if (Stateless::decodeHeaderValue(firstValue, &decoded)) {
        QString again;
        const QByteArray encoded = "=?base64?" + decoded.toUtf8().toBase64() + "?=";
        check(Stateless::decodeHeaderValue(encoded, &again), "a decoded value does not decode again from Base64");
        check(again == decoded, "a value changed on its way through Base64");
    }

    const QJsonDocument document = QJsonDocument::fromJson(body);
    const QStringList supported{QStringLiteral("2026-07-28")};
    const Stateless::Verdict verdict = Stateless::classify(document, headers, supported);
    const QJsonValue bodyId = document.object().value(QLatin1String("id"));
    switch (verdict.kind) {
    case Stateless::Verdict::Kind::Legacy:
        break;
    case Stateless::Verdict::Kind::Dropped:
        check(false, "classify dropped a body");
        break;
    case Stateless::Verdict::Kind::Refused:
        check(verdict.status == 400, "a refusal other than 400");
        check(verdict.code == -32600 || verdict.code == -32602 || verdict.code == -32020 || verdict.code == -32022, "a refusal with an unknown code");
        check(verdict.id.isNull() || verdict.id == bodyId, "a refusal echoes an id the body does not carry");
        check(!verdict.message.isEmpty(), "a refusal without a message");
        break;
    case Stateless::Verdict::Kind::Exchange: {
        check(document.isObject(), "a batch became an exchange");
        const QJsonObject message = document.object();
        check(message.value(QLatin1String("method")).isString(), "an exchange without a method");
        // Notifications are let through on a claim or a header alone.
        if (!message.contains(QLatin1String("id"))) {
            check(Stateless::hasEnvelopeClaim(message) || Stateless::isStatelessVersion(headers.value("mcp-protocol-version")),
                  "a notification exchange with nothing stateless about it");
            break;
        }
        check(verdict.id == message.value(QLatin1String("id")), "an exchange with another id");
        check(Stateless::hasEnvelopeClaim(message), "an exchange without an envelope");
        check(headers.contains("mcp-protocol-version") && headers.contains("mcp-method"), "an exchange without the required headers");
        check(Stateless::isStatelessVersion(headers.value("mcp-protocol-version")), "an exchange under an older version header");
        break;
    }
    }

    const Stateless::Verdict legacy = Stateless::refuseLegacy(document, headers, supported);
    check(legacy.kind == Stateless::Verdict::Kind::Dropped || (legacy.kind == Stateless::Verdict::Kind::Refused && legacy.code == -32022),
          "an older request neither dropped nor refused with -32022");
    return 0;
}
