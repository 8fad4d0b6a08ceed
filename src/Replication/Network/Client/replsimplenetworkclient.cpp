/*
 * Wraps every outgoing statement in a JSON object that carries the till, scenario and step ids,
 * then lets the base client post it under the "r_s" path prefix. A JSON argument is first turned
 * into compact text and wrapped the same way, so it arrives as the string value of "query".
 */
#include "Replication/Network/Client/replsimplenetworkclient.h"

#include "Ambrisk/Network/convertation.h"

#include <QJsonObject>

ReplSimpleNetworkClient::ReplSimpleNetworkClient(QObject* parent) : SimpleNetworkClientBase(parent)
{
    setPathPrefix(QStringLiteral("r_s"));
    setTimeout(600000);
}

QString ReplSimpleNetworkClient::prepearedQuery(QString const& query) const
{
    return Convertation::jsonObjectToString(QJsonObject{{QStringLiteral("kasa_id"), kasa_id},
                                                        {QStringLiteral("scenario_id"), scenario_id},
                                                        {QStringLiteral("step_id"), step_id},
                                                        {QStringLiteral("query"), query}});
}

RequestResult ReplSimpleNetworkClient::actionPost(QString const& action, QString const& query)
{
    return SimpleNetworkClientBase::actionPost(action, prepearedQuery(query));
}

RequestResult ReplSimpleNetworkClient::actionPost(QString const& action, QJsonObject const& json)
{
    // The qualified call picks this class's string overload, so the object text is wrapped once
    // more in the id envelope and not posted bare.
    return ReplSimpleNetworkClient::actionPost(action, Convertation::jsonObjectToString(json));
}

void ReplSimpleNetworkClient::actionDoPost(QString const& action, QString const& query)
{
    // The base's RequestResult is thrown away here.
    SimpleNetworkClientBase::actionPost(action, prepearedQuery(query));
}
