/*
 * Reads the shop settings and the goods to export over a reading connection, and records each
 * export over a separate writing connection. Init opens both connections, and it must succeed
 * before any other call. getNomens fixes the stamp m_ts from the base's clock before it reads. It
 * turns each row into a product through product() and raises m_lastId to the greatest ONOMEN_ID
 * among rows that carry a catalog. setTS then passes m_lastId and m_ts to a stored procedure, so
 * it records whatever the most recent getNomens left in these two members.
 */
#include "replicator_server/horoshop/dbclient.h"

#include "Ambrisk/db.h"
#include "Ambrisk/exceptiontext.h"
#include "Replication/ReplSql/sqltransaction.h"
#include "Replication/ReplSql/tsreadbound.h"

#include <QDebug>
#include <QJsonDocument>
#include <QSqlError>

#include <algorithm>

DBClient::DBClient(QObject* parent) : QObject(parent) {}

DBClient::~DBClient()
{
    // The same close, reset and unregister steps run for each connection, through a pointer to
    // each member.
    for (QSqlDatabase* database : {&readDatabase, &writeDatabase}) {
        // The name is taken before the handle is reset, because the reset handle no longer carries
        // it. The handle is reset before removeDatabase so that no object still refers to the
        // connection when Qt drops it.
        const QString name = database->connectionName();
        database->close();
        *database = QSqlDatabase();
        // A connection that was never initialised has an empty name and is not unregistered.
        if (!name.isEmpty())
            QSqlDatabase::removeDatabase(name);
    }
}

int DBClient::Init(const sDataBase& db, Log const& log, const QString& suffix)
{
    qDebug() << "DBClient::Init()";
    this->log.copy(log);
    // Both connections are built from the same settings and suffix; only the flag differs, and it
    // is true for the reading one.
    DB::initSQLDatabase(db, readDatabase, true, suffix);
    DB::initSQLDatabase(db, writeDatabase, false, suffix);
    // isOpen comes first so that an open connection is not reopened. If the reading connection
    // fails, the short-circuit means the writing one is never tried, and its error logged below
    // may be empty.
    if ((readDatabase.isOpen() || readDatabase.open()) && (writeDatabase.isOpen() || writeDatabase.open())) {
        this->log.add(QStringLiteral("Horoshop: Connect to base - OK"));
        // The connected flag is set only here; a failed Init leaves it as it was.
        setIsConnected(true);
        return 1;
    }
    this->log.add(QStringLiteral("Horoshop:") + readDatabase.lastError().text());
    this->log.add(QStringLiteral("Horoshop:") + writeDatabase.lastError().text());
    return 0;
}

void DBClient::logErrors(const QSqlQuery& query, const QSqlDatabase& database)
{
    log.add(query.lastError().text());
    log.add(database.lastError().text());
}

QJsonObject DBClient::getConfig()
{
    AMB_FN("replicator_server/horoshop/dbclient");
    qDebug() << "DBClient::getConfig()";
    log.add(QStringLiteral("Horoshop::getConfig()"));
    QJsonObject config;
    try {
        sqlTransaction transaction(readDatabase);
        QSqlQuery query(readDatabase);
        query.setForwardOnly(true);
        if (query.prepare(QStringLiteral("select param_name, param_value from t_inetshops_cfg "
                                         "where param_name starting with 'horoshop_'")) &&
            query.exec()) {
            // mid(9) drops the 9-character "horoshop_" prefix, so "horoshop_url" becomes "url". If
            // two rows give the same name, the later row overwrites the earlier one.
            while (query.next())
                config.insert(query.value(QStringLiteral("PARAM_NAME")).toString().mid(9),
                              query.value(QStringLiteral("PARAM_VALUE")).toString());
        } else {
            logErrors(query, readDatabase);
        }
        // The transaction is committed even when the query failed, because it only read.
        transaction.commit();
    } catch (std::exception const& e) {
        // After an exception, the settings read up to that point are still returned.
        log.add(ExceptionText::caught(fn, e));
        log.add(readDatabase.lastError().text());
    }
    // Only this logged copy hides the password; the returned object keeps the real one.
    QJsonObject shown = config;
    if (shown.contains(QStringLiteral("password")))
        shown.insert(QStringLiteral("password"), QStringLiteral("***"));
    qDebug().noquote() << QString::fromUtf8(QJsonDocument(shown).toJson(QJsonDocument::Compact));
    return config;
}

QJsonObject DBClient::product(const QSqlRecord& row)
{
    // A missing or null column gives an empty text.
    const auto text = [&row](const char* column) { return row.value(QLatin1String(column)).toString(); };
    QJsonObject product{{QStringLiteral("article"), text("ONOMEN_ID")},
                        {QStringLiteral("article_for_display"), text("OCODE")},
                        {QStringLiteral("title"), text("OFULL_NAME")},
                        {QStringLiteral("price"), text("OOUT_PRICE")},
                        {QStringLiteral("gtin"), text("OBARCODES_CNT")},
                        {QStringLiteral("brand"), text("OMAKER_NAME")},
                        {QStringLiteral("display_in_showcase"), row.value(QStringLiteral("ODISPLAY")).toInt()}};
    const QString catalog = text("OCATALOG");
    if (!catalog.isEmpty())
        product.insert(QStringLiteral("parent"), catalog);
    const QString status = text("OSTATUS");
    // A row with a status sends "presence" and no stock. A row without one sends a single residue:
    // for example, OREST 5 and OWAREHOUSE "W1" give residues [{quantity: 5, warehouse: "W1"}].
    if (!status.isEmpty()) {
        product.insert(QStringLiteral("presence"), status);
    } else {
        QJsonObject residue{{QStringLiteral("quantity"), row.value(QStringLiteral("OREST")).toDouble()}};
        const QString warehouse = text("OWAREHOUSE");
        if (!warehouse.isEmpty())
            residue.insert(QStringLiteral("warehouse"), warehouse);
        product.insert(QStringLiteral("residues"), QJsonArray{residue});
    }
    return product;
}

QJsonArray DBClient::getNomens()
{
    AMB_FN("replicator_server/horoshop/dbclient");
    qDebug() << "DBClient::getNomens()";
    log.add(QStringLiteral("Horoshop::getNomens()"));
    QJsonArray products;
    // The stamp comes from the base's clock, before the read and never past a transaction still open: its goods
    // show only once it commits, and the next export takes what changed after the stamp.
    const TsReadBound bound = TsReadBound::of(readDatabase, lateCommitWindow);
    // With no known bound, nothing is read and m_ts keeps its earlier value.
    if (!bound.known) {
        log.add(QStringLiteral("getNomens ") + bound.error);
        return products;
    }
    for (const QString& transaction : bound.overdue)
        log.add(QStringLiteral("Horoshop: WARNING! Transaction %1 is open longer than LateCommitWindow (%2 s): goods "
                               "it changes before %3 may not be exported")
                    .arg(transaction, QString::number(lateCommitWindow), bound.untilText()));
    // For example, an until of 12:00:00.000 gives a stamp of 11:59:59.999.
    m_ts = bound.until.addMSecs(-1);
    try {
        sqlTransaction transaction(readDatabase);
        QSqlQuery query(readDatabase);
        query.setForwardOnly(true);
        if (query.prepare(QStringLiteral("select * from ps_horoshop_nomens")) && query.exec()) {
            // Only rows with a catalog raise the last id; an ONOMEN_ID that is not a number counts
            // as 0.
            int greatest = 0;
            while (query.next()) {
                const QSqlRecord row = query.record();
                products.append(product(row));
                if (!row.value(QStringLiteral("OCATALOG")).toString().isEmpty())
                    greatest = std::max(greatest, row.value(QStringLiteral("ONOMEN_ID")).toInt());
            }
            // A read that broke off leaves goods unread: none of them may pass as exported.
            if (query.lastError().isValid()) {
                log.add(QStringLiteral("getNomens"));
                logErrors(query, readDatabase);
                // m_lastId is left untouched, so a broken read raises nothing.
                products = QJsonArray();
            } else {
                // setLastId only raises the value, so a run whose rows all lack a catalog keeps
                // the previous id.
                setLastId(greatest);
            }
        } else {
            // Nothing was appended, so the list returned is empty.
            log.add(QStringLiteral("getNomens"));
            logErrors(query, readDatabase);
        }
        transaction.commit();
    } catch (std::exception const& e) {
        log.add(ExceptionText::caught(fn, e));
        log.add(readDatabase.lastError().text());
        products = QJsonArray();
    }
    qDebug() << "DBClient::getNomens():" << products.size() << "goods";
    return products;
}

void DBClient::setTS()
{
    AMB_FN("replicator_server/horoshop/dbclient");
    qDebug() << "DBClient::setTS()";
    log.add(QStringLiteral("Horoshop::setTS()"));
    try {
        sqlTransaction transaction(writeDatabase);
        QSqlQuery query(writeDatabase);
        // A transaction that did not open skips the prepare and goes straight to logging.
        bool done = transaction.isOpen() && query.prepare(QStringLiteral("execute procedure ps_horoshop_setts(:last_id,:ts)"));
        if (done) {
            // Both values are the ones the last getNomens left.
            query.bindValue(QStringLiteral(":last_id"), m_lastId);
            query.bindValue(QStringLiteral(":ts"), m_ts);
            done = query.exec();
        }
        if (!done) {
            logErrors(query, writeDatabase);
        } else if (!transaction.commit()) {
            // Rolled back: the stamp stays where it was, and the goods go again next time.
            log.add(query.lastError().text());
            log.add(transaction.error().text());
        }
    } catch (std::exception const& e) {
        log.add(ExceptionText::caught(fn, e));
        log.add(writeDatabase.lastError().text());
    }
}

void DBClient::setLastId(const int& id)
{
    // Only a larger id replaces the stored one: with 120 stored, 90 leaves it at 120.
    if (id > m_lastId)
        m_lastId = id;
}
