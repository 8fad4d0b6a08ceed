// Registers the QFIREBIRD driver with Qt SQL.
#pragma once

#include <QSqlDriverPlugin>

class QFirebirdPlugin : public QSqlDriverPlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QSqlDriverFactoryInterface_iid FILE "qfirebird.json")
public:
    QSqlDriver* create(QString const& name) override;
};
