#ifndef FAKEAUTHSERVER_H
#define FAKEAUTHSERVER_H

#include "fakehttpserver.h"

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPair>
#include <QStringList>
#include <QUrl>

// An OAuth authorization server and protected-resource metadata host on one
// loopback port, for authorizer tests. Every request is recorded by the
// underlying FakeHttpServer.
//
// GET serves the documents set by path (else 404). POST /register registers
// a client; POST /token runs the authorization_code, refresh_token and
// client_credentials grants, checking client authentication, PKCE (S256),
// the redirect URI and the code.
// The test plays the browser with approve(): it reads an authorization URL,
// issues a code and returns the redirect the browser would follow.
// Form bodies are decoded here independently of the client library.
class FakeAuthServer : public QObject
{
    Q_OBJECT
public:
    using Form = QList<QPair<QString, QString>>;

    explicit FakeAuthServer(QObject *parent = nullptr);

    bool listen();
    QString origin() const;
    QUrl url(const QString &path) const;
    FakeHttpServer &http();
    const FakeHttpServer &http() const;

    void setDocument(const QString &path, const FakeHttpServer::Answer &answer);
    void setJson(const QString &path, const QJsonObject &json);
    // Protected resource metadata naming `resource` and one authorization server.
    QJsonObject resourceMetadata(const QString &resourcePath, const QString &issuerPath) const;
    // Authorization server metadata with /authorize, /token, /register and S256.
    QJsonObject serverMetadata(const QString &issuerPath) const;

    // Clients the token endpoint accepts (secret empty: a public client).
    void addClient(const QString &clientId, const QString &clientSecret);

    // Registration: the next answers to POST /register, else a new client
    // with registrationSecret (empty: public) and registrationAuthMethod.
    QList<FakeHttpServer::Answer> registrationAnswers;
    QString registrationSecret;
    QString registrationAuthMethod;
    // Token endpoint: the next answers to POST /token, else the grants run.
    QList<FakeHttpServer::Answer> tokenAnswers;
    int expiresIn = 3600;
    bool issueRefreshTokens = true;
    // The authorization codes issued carry these characters.
    QString codePrefix = QStringLiteral("c/+=");

    // The browser: reads an authorization URL, returns the redirect with a
    // fresh code and the state (and "iss" when given). Like a strict
    // provider, it holds a registered client to the exact redirect URI it
    // registered, port included: for any other it shows an error page, so
    // the result is empty and refusedRedirects counts it.
    QUrl approve(const QUrl &authorizationUrl, const QString &iss = QString());
    int refusedRedirects = 0;

    // "METHOD /path" per request, in order.
    QStringList log() const;
    static Form decodeForm(const QByteArray &encoded);
    static QString formValue(const Form &form, const QString &name);
    QList<Form> tokenRequests() const;
    // Every secret handed out or received: tokens, codes, verifiers, client secrets.
    QStringList secrets() const;
    QString lastAccessToken() const;

private:
    struct Grant {
        QString clientId;
        QString challenge;
        QString redirectUri;
        QString scope;
    };

    void answerToken(FakeHttpServer::Exchange *exchange);
    void answerRegistration(FakeHttpServer::Exchange *exchange);
    FakeHttpServer::Answer issueTokens(const QString &scope);
    static FakeHttpServer::Answer refusal(int status, const QString &error);

    FakeHttpServer server;
    QHash<QString, FakeHttpServer::Answer> documents;
    QHash<QString, QString> clients;
    // Registered clients' redirect URIs; pre-registered clients have none.
    QHash<QString, QStringList> redirectUris;
    QHash<QString, Grant> codes;
    QHash<QString, QString> refreshTokens; // token -> scope
    QStringList handedOut;
    QString accessToken;
    int serial = 0;
};

#endif
