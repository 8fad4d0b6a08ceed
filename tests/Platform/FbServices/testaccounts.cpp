/*
 * Gives each test run account names built from a tag and the process id, and removes them
 * afterwards through a service-manager attachment made with the test server's admin credentials.
 * name() and removeAll() share the prefixes set in the constructor. ofEndedRun() widens removal to
 * accounts with the same tag whose process has ended. The static helpers each attach fresh to list
 * logins, delete an empty-named account through the raw service API, build a grant statement,
 * check a login with an isql child process, and find a port where nothing listens.
 */
#include "testaccounts.h"

#include "Platform/FbServices/fbserviceerror.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QProcess>
#include <QTcpServer>

// With tag "w" and pid 4711, m_tagPrefix is "FRLTW" and m_prefix is "FRLTW4711_". The trailing
// underscore keeps the names of pid 47 ("FRLTW47_...") from matching those of pid 4711.
TestAccounts::TestAccounts(QString const& tag)
    : m_tagPrefix(QStringLiteral("FRLT") + tag.toUpper())
    , m_prefix(m_tagPrefix + QString::number(QCoreApplication::applicationPid()) + QLatin1Char('_'))
{
}

QString TestAccounts::name(QString const& suffix) const
{
    // With the prefix above, name("a") gives "FRLTW4711_A".
    return m_prefix + suffix.toUpper();
}

QStringList TestAccounts::removeAll() const
{
    QStringList removed;
    try {
        const std::unique_ptr<FbService> service = admin();
        std::vector<FbServiceUser> users;
        service->getUsers(users);
        for (FbServiceUser const& user : users) {
            const QString login = QString::fromStdString(user.userName);
            // Keeps names of this run and of ended runs with the same tag, and leaves names of
            // other live runs and every other account alone.
            if (!login.startsWith(m_prefix) && !ofEndedRun(login))
                continue;
            // Each removal has its own try, so one refused account does not stop the rest. An
            // error in the attach or the listing reaches the outer catch and yields an empty list
            // with a warning.
            try {
                service->removeUser(user.userName);
                removed.append(login);
            } catch (FbServiceError const& e) {
                qWarning("could not remove test account %s: %s", qPrintable(login), e.what());
            }
        }
    } catch (FbServiceError const& e) {
        qWarning("could not clean up test accounts: %s", e.what());
    }
    return removed;
}

bool TestAccounts::ofEndedRun(QString const& login) const
{
    if (!login.startsWith(m_tagPrefix))
        return false;
    const QString rest = login.mid(m_tagPrefix.size());
    bool isNumber = false;
    // For "FRLTW4711_A", rest is "4711_A" and the pid is 4711. With no underscore, indexOf gives
    // -1 and left() keeps all of rest, so a name like "FRLTWX" fails the number check and is kept.
    const qint64 pid = rest.left(rest.indexOf(QLatin1Char('_'))).toLongLong(&isNumber);
    // The run counts as ended when /proc has no entry for that pid.
    return isNumber && !QFileInfo::exists(QStringLiteral("/proc/%1").arg(pid));
}

std::unique_ptr<FbService> TestAccounts::admin()
{
    auto service = std::make_unique<FbService>(FbTestDb::host().toStdString(), FbTestDb::user().toStdString(),
                                               FbTestDb::password().toStdString());
    // A failed attach throws FbServiceError to the caller.
    service->connect();
    return service;
}

QStringList TestAccounts::serverLogins()
{
    std::vector<FbServiceUser> users;
    // Unlike removeAll(), errors from the attach or the listing reach the caller.
    admin()->getUsers(users);
    QStringList logins;
    for (FbServiceUser const& user : users)
        logins.append(QString::fromStdString(user.userName));
    return logins;
}

void TestAccounts::removeEmptyName()
{
    const std::string user = FbTestDb::user().toStdString();
    const std::string password = FbTestDb::password().toStdString();
    // The service parameter block holds the version tags, then the user name and the password,
    // each as a tag, a one-byte length and the bytes.
    std::string spb{char(isc_spb_version), char(isc_spb_current_version)};
    spb += char(isc_spb_user_name);
    spb += char(user.size());
    spb += user;
    spb += char(isc_spb_password);
    spb += char(password.size());
    spb += password;
    ISC_STATUS_ARRAY status;
    isc_svc_handle handle = 0;
    // Attaches to the service manager on the local address; if that fails, the method returns
    // without doing anything.
    if (isc_service_attach(status, 0, "127.0.0.1:service_mgr", &handle, static_cast<unsigned short>(spb.size()),
                           spb.data()))
        return;
    // The user-name parameter carries a two-byte length of zero, naming the empty account that the
    // service layer will not send.
    const char request[] = {isc_action_svc_delete_user, isc_spb_sec_username, 0, 0};
    isc_service_start(status, &handle, nullptr, sizeof request, request);
    isc_service_detach(status, &handle);
}

QString TestAccounts::grantAllSql(QString const& login)
{
    // Trims the padded names read from the system tables and quotes them so their spelling is
    // kept; a null system flag counts as a user object.
    return QStringLiteral(
               "execute block as declare n varchar(63); begin "
               "for select trim(rdb$relation_name) from rdb$relations where rdb$system_flag = 0 into :n do "
               "execute statement 'grant all on \"' || n || '\" to user %1'; "
               "for select trim(rdb$procedure_name) from rdb$procedures where coalesce(rdb$system_flag, 0) = 0 "
               "into :n do execute statement 'grant execute on procedure \"' || n || '\" to user %1'; "
               "for select trim(rdb$generator_name) from rdb$generators where coalesce(rdb$system_flag, 0) = 0 "
               "into :n do execute statement 'grant usage on sequence \"' || n || '\" to user %1'; end")
        .arg(login);
}

bool TestAccounts::canLogIn(FbTestDb const& db, QString const& login, QString const& password)
{
    QProcess isql;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Without these, isql could take a login from the environment instead of the one given here.
    env.remove(QStringLiteral("ISC_USER"));
    env.remove(QStringLiteral("ISC_PASSWORD"));
    isql.setProcessEnvironment(env);
    isql.setProcessChannelMode(QProcess::MergedChannels);
    // With -b, isql ends with a nonzero exit code on an error. Merged channels put any error text
    // into the output read below.
    isql.start(FbTestDb::isqlPath(), {QStringLiteral("-q"), QStringLiteral("-b"), QStringLiteral("-user"), login,
                                      QStringLiteral("-password"), password, db.connectString()});
    if (!isql.waitForStarted(30000))
        return false;
    isql.write("SELECT CURRENT_USER FROM RDB$DATABASE;\n");
    isql.closeWriteChannel();
    if (!isql.waitForFinished(60000))
        return false;
    // CURRENT_USER comes back in upper case, so the output must contain the upper-cased login.
    return isql.exitStatus() == QProcess::NormalExit && isql.exitCode() == 0
        && QString::fromUtf8(isql.readAll()).contains(login.toUpper());
}

QString TestAccounts::closedPortHost()
{
    QTcpServer probe;
    // Port 0 lets the system pick a free port, and closing it at once leaves that port with no
    // listener; "host/port" is the Firebird connect form.
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return QStringLiteral("127.0.0.1/%1").arg(port);
}
