/*
 * Builds the claims of a JWT and signs them with a PEM private key through OpenSSL. sign() loads
 * the key, derives the algorithm from the key itself, encodes header and claims, signs that text
 * and appends the signature. algorithmFor() runs the same first two steps, so it applies the same
 * key checks as sign() and names the algorithm sign() will use. claims() only prepares the payload
 * and needs no key; without PELVA_HAVE_LIBCRYPTO it still works, while algorithmFor() and sign()
 * return empty results with an error text.
 */
#include "mcpoauthclientassertion.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QRandomGenerator>

#ifdef PELVA_HAVE_LIBCRYPTO
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#endif

namespace {

// The JWT form of base64, without trailing '='. A 64-byte signature becomes 86 characters instead
// of 88.
QByteArray base64Url(const QByteArray &bytes)
{
    return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

#ifdef PELVA_HAVE_LIBCRYPTO
using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Never asks for a passphrase on the terminal: an encrypted key is refused.
int noPassphrase(char *, int, int, void *)
{
    return -1;
}

KeyPtr readKey(const QByteArray &pem, QString *errorText)
{
    KeyPtr key(nullptr, &EVP_PKEY_free);
    // The limit of 65536 bytes also ensures that the cast to int below cannot truncate the size.
    if (pem.size() > 64 * 1024) {
        *errorText = QStringLiteral("the private key is too large");
        return key;
    }
    // The BIO reads straight from the buffer of pem without copying it, so pem must stay unchanged
    // until BIO_free().
    BIO *bio = BIO_new_mem_buf(pem.constData(), int(pem.size()));
    if (bio) {
        key.reset(PEM_read_bio_PrivateKey(bio, nullptr, &noPassphrase, nullptr));
        BIO_free(bio);
    }
    // A failed read leaves entries in the thread's OpenSSL error queue, where later, unrelated
    // OpenSSL calls could take them for their own.
    ERR_clear_error();
    if (!key)
        *errorText = QStringLiteral("the private key is not an unencrypted PEM private key");
    return key;
}

QString algorithmOf(EVP_PKEY *key, QString *errorText)
{
    const int type = EVP_PKEY_get_base_id(key);
    if (type == EVP_PKEY_RSA) {
        if (EVP_PKEY_get_bits(key) < 2048) {
            *errorText = QStringLiteral("the RSA key is shorter than 2048 bits");
            return {};
        }
        return QStringLiteral("RS256");
    }
    if (type == EVP_PKEY_EC) {
        char group[64] = {};
        size_t length = 0;
        // Both names stand for the same curve, so either one is accepted.
        if (EVP_PKEY_get_group_name(key, group, sizeof group, &length) == 1
            && (qstrcmp(group, "prime256v1") == 0 || qstrcmp(group, "P-256") == 0))
            return QStringLiteral("ES256");
        *errorText = QStringLiteral("the EC key is not on the P-256 curve");
        return {};
    }
    *errorText = QStringLiteral("the private key is neither RSA nor EC");
    return {};
}
#endif

} // namespace

bool McpOAuthClientAssertion::isSupported()
{
#ifdef PELVA_HAVE_LIBCRYPTO
    return true;
#else
    return false;
#endif
}

QString McpOAuthClientAssertion::algorithmFor(const QByteArray &pem, QString *errorText)
{
    QString unused;
    if (!errorText)
        errorText = &unused;
#ifdef PELVA_HAVE_LIBCRYPTO
    const KeyPtr key = readKey(pem, errorText);
    return key ? algorithmOf(key.get(), errorText) : QString();
#else
    Q_UNUSED(pem)
    *errorText = QStringLiteral("this build cannot sign with a private key");
    return {};
#endif
}

QByteArray McpOAuthClientAssertion::sign(const QByteArray &pem, const QString &algorithm, const QJsonObject &claims,
                                         QString *errorText)
{
    QString unused;
    if (!errorText)
        errorText = &unused;
#ifdef PELVA_HAVE_LIBCRYPTO
    const KeyPtr key = readKey(pem, errorText);
    if (!key)
        return {};
    const QString own = algorithmOf(key.get(), errorText);
    if (own.isEmpty())
        return {};
    // An empty algorithm means the key's own. Asking for RS256 with a P-256 key fails here instead
    // of silently producing an ES256 signature.
    if (!algorithm.isEmpty() && algorithm != own) {
        *errorText = QStringLiteral("the private key cannot sign with %1").arg(algorithm);
        return {};
    }
    const QJsonObject header{{QStringLiteral("alg"), own}, {QStringLiteral("typ"), QStringLiteral("JWT")}};
    // The signature covers exactly these bytes, so the same string is returned in front of it and
    // not serialized a second time.
    const QByteArray input = base64Url(QJsonDocument(header).toJson(QJsonDocument::Compact)) + '.'
        + base64Url(QJsonDocument(claims).toJson(QJsonDocument::Compact));

    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    size_t length = 0;
    QByteArray signature;
    // The call without an output buffer only reports the largest size the signature can have; the
    // second call below does the signing.
    bool signedOk = context && EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1
        && EVP_DigestSign(context.get(), nullptr, &length, reinterpret_cast<const unsigned char *>(input.constData()),
                          size_t(input.size()))
            == 1;
    if (signedOk) {
        signature.resize(qsizetype(length));
        signedOk = EVP_DigestSign(context.get(), reinterpret_cast<unsigned char *>(signature.data()), &length,
                                  reinterpret_cast<const unsigned char *>(input.constData()), size_t(input.size()))
            == 1;
        // A DER-encoded ECDSA signature varies in length and can be shorter than the reported
        // maximum, so the unused tail is cut off.
        signature.resize(qsizetype(length));
    }
    if (signedOk && own == QLatin1String("ES256")) {
        // The library gives DER; a JWT carries r and s as two 32-byte numbers.
        const unsigned char *der = reinterpret_cast<const unsigned char *>(signature.constData());
        // d2i_ECDSA_SIG() advances the pointer it is given, hence the separate variable der.
        ECDSA_SIG *pair = d2i_ECDSA_SIG(nullptr, &der, long(signature.size()));
        QByteArray raw(64, '\0');
        const BIGNUM *r = nullptr;
        const BIGNUM *s = nullptr;
        if (pair)
            ECDSA_SIG_get0(pair, &r, &s);
        // Padding to a fixed width keeps s at offset 32: an r that fits in 31 bytes gets one
        // leading zero byte. Both numbers belong to pair, so they are copied out before it is
        // freed.
        signedOk = pair && BN_bn2binpad(r, reinterpret_cast<unsigned char *>(raw.data()), 32) == 32
            && BN_bn2binpad(s, reinterpret_cast<unsigned char *>(raw.data()) + 32, 32) == 32;
        ECDSA_SIG_free(pair);
        signature = raw;
    }
    ERR_clear_error();
    if (!signedOk) {
        *errorText = QStringLiteral("signing the client assertion failed");
        return {};
    }
    return input + '.' + base64Url(signature);
#else
    Q_UNUSED(pem)
    Q_UNUSED(algorithm)
    Q_UNUSED(claims)
    *errorText = QStringLiteral("this build cannot sign with a private key");
    return {};
#endif
}

QJsonObject McpOAuthClientAssertion::claims(const QString &clientId, const QString &audience, int lifetimeSeconds)
{
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // Four 32-bit values fill the 16 bytes exactly, giving 128 random bits that encode to 22
    // characters.
    QByteArray jti(16, '\0');
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(jti.data()), 4);
    return {{QStringLiteral("iss"), clientId},
            {QStringLiteral("sub"), clientId},
            {QStringLiteral("aud"), audience},
            {QStringLiteral("iat"), now},
            {QStringLiteral("exp"), now + lifetimeSeconds},
            {QStringLiteral("jti"), QString::fromLatin1(base64Url(jti))}};
}
