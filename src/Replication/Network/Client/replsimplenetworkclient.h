// Client of the replication HTTP service's group `r_s`: wraps each statement or JSON argument
// in the request object with the till, scenario and step ids and posts it compressed.
#pragma once

#include "Ambrisk/Network/Client/simplenetworkclientbase.h"

class ReplSimpleNetworkClient : public SimpleNetworkClientBase
{
    Q_OBJECT
public:
    explicit ReplSimpleNetworkClient(QObject* parent = nullptr);

    // {"kasa_id", "scenario_id", "step_id", "query"} as compact JSON.
    QString prepearedQuery(QString const& query) const;

    RequestResult actionPost(QString const& action, QString const& query) override;
    // The object travels as the text of "query".
    RequestResult actionPost(QString const& action, QJsonObject const& json) override;
    // Posts like `actionPost` and drops the answer.
    void actionDoPost(QString const& action, QString const& query) override;

    int kasa_id = -1;
    int scenario_id = -1;
    int step_id = -1;
};
