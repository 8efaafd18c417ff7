#pragma once
// Tokens handed to a service client through its own reply handlers, as a
// sign-in or a renewal would: the state a test starts from without a
// sign-in round trip.
#include <QJsonObject>
#include <string>

#include "cloud/ZNBService.h"

// Hands the service an access token as the service's token renewal reply
// does (no lifetime: no timer call reaches the window).
inline void HandAccessToken(ZNBService& service, const std::string& token) {
    int code = 20200;
    service.HandleRefreshTokenResult(
        QJsonObject{{"result", 20200},
                    {"data", QJsonObject{{"access_token", QString::fromStdString(token)}}}},
        code);
}

// Hands the service the tokens of a sign-in reply: `accessToken` and
// `authToken` when not empty, `refreshToken` too. The service counts as
// signed in afterwards, as after any sign-in reply with tokens.
inline void HandSignInTokens(ZNBService& service, const std::string& accessToken,
                             const std::string& refreshToken, const std::string& authToken) {
    QJsonObject tokens;
    if (!accessToken.empty())
        tokens.insert("access_token", QString::fromStdString(accessToken));
    if (!refreshToken.empty())
        tokens.insert("refresh_token", QString::fromStdString(refreshToken));
    QJsonObject user;
    if (!tokens.isEmpty())
        user.insert("auth_tokens", tokens);
    if (!authToken.empty())
        user.insert("auth_token", QString::fromStdString(authToken));
    service.HandleSignInAPIResult(
        QJsonObject{{"result", 20200}, {"data", QJsonObject{{"user", user}}}}, 20200);
}
