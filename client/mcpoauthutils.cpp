/*
 * Encodes and decodes form bodies and makes the random and hashed strings of the authorization
 * code flow. formEncode() and basicCredentials() share one component encoder; the verifier and the
 * state share one random helper. Nothing is remembered between calls, so the caller must keep a
 * verifier or a state for as long as it has to be compared or sent.
 */
#include "mcpoauthutils_p.h"

#include <QCryptographicHash>
#include <QRandomGenerator>

namespace {

// Counts in 32-bit words: 8 words are 32 bytes and 43 characters, 4 words are 16 bytes and 22
// characters.
QByteArray randomBase64Url(int words)
{
    QList<quint32> buffer(words);
    QRandomGenerator::system()->fillRange(buffer.data(), buffer.size());
    const QByteArray bytes(reinterpret_cast<const char *>(buffer.constData()), buffer.size() * qsizetype(sizeof(quint32)));
    return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

} // namespace

// A "+" is already "%2B" when the spaces are replaced, so the two stay apart: "a b+c" gives
// "a+b%2Bc".
QByteArray McpOAuthUtils::formEncodeComponent(const QString &text)
{
    // toPercentEncoding keeps only unreserved characters; spaces become "+".
    return text.toUtf8().toPercentEncoding(" ").replace(' ', '+');
}

QByteArray McpOAuthUtils::formEncode(const Form &form)
{
    QByteArray out;
    for (const auto &field : form) {
        if (!out.isEmpty())
            out += '&';
        out += formEncodeComponent(field.first) + '=' + formEncodeComponent(field.second);
    }
    return out;
}

McpOAuthUtils::Form McpOAuthUtils::formDecode(const QByteArray &encoded)
{
    Form form;
    for (const QByteArray &field : encoded.split('&')) {
        if (field.isEmpty())
            continue;
        const qsizetype equals = field.indexOf('=');
        // Splits at the first "=": "a=b=c" is "a" with "b=c", and "a" alone has an empty value.
        const QByteArray name = equals < 0 ? field : field.left(equals);
        const QByteArray value = equals < 0 ? QByteArray() : field.mid(equals + 1);
        // "+" is replaced before percent-decoding; afterwards a decoded "%2B" would become a space
        // too.
        form.append({QString::fromUtf8(QByteArray::fromPercentEncoding(QByteArray(name).replace('+', ' '))),
                     QString::fromUtf8(QByteArray::fromPercentEncoding(QByteArray(value).replace('+', ' ')))});
    }
    return form;
}

// The first of several equal names wins; a missing name and an empty value both give an empty
// string.
QString McpOAuthUtils::formValue(const Form &form, const QString &name)
{
    for (const auto &field : form) {
        if (field.first == name)
            return field.second;
    }
    return {};
}

QByteArray McpOAuthUtils::basicCredentials(const QString &clientId, const QString &clientSecret)
{
    return "Basic " + (formEncodeComponent(clientId) + ':' + formEncodeComponent(clientSecret)).toBase64();
}

QByteArray McpOAuthUtils::createCodeVerifier()
{
    return randomBase64Url(8);
}

QByteArray McpOAuthUtils::codeChallenge(const QByteArray &verifier)
{
    return QCryptographicHash::hash(verifier, QCryptographicHash::Sha256)
        .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

QByteArray McpOAuthUtils::createState()
{
    return randomBase64Url(4);
}
