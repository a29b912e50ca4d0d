#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QMainWindow>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <initializer_list>

class QAction;
class QEvent;
class QLabel;
class QLineEdit;
class QListView;
class QMenu;
class QMenuBar;
class LogView;
class QPushButton;
class RosterModel;
class StatusCircle;
class TcpComponent;
class TcpConnection;

// The server's main window: the listener's address and state, the roster of
// connected clients and the log. It owns the TCP component and relays every
// "msg" from a client to the clients at its target.
class TfQuilletServer : public QMainWindow
{
    Q_OBJECT

public:
    explicit TfQuilletServer(QWidget *parent = nullptr);
    ~TfQuilletServer() override;

    // How long after the last roster freed memory goes back to the system
    // (1 s unless set); a running wait starts over with the new length.
    void setMemoryQuietMs(int ms);

    QMenuBar *mMenu = nullptr;
    QMenu *mServer = nullptr;
    QAction *mServerExit = nullptr;
    QMenu *mSettings = nullptr;
    QAction *mSettingsConfig = nullptr;
    TcpComponent *ltcpServer = nullptr;
    QLabel *Label1 = nullptr;
    QLabel *Label2 = nullptr;
    QLabel *Label3 = nullptr;
    QLabel *Label4 = nullptr;
    QLabel *Label5 = nullptr;
    QLineEdit *edServerIP = nullptr;
    QLineEdit *edServerPort = nullptr;
    LogView *edServerLog = nullptr;
    StatusCircle *shServerStatus = nullptr;
    QListView *lbClients = nullptr;
    QPushButton *btStart = nullptr;

protected:
    bool event(QEvent *event) override;

private slots:
    void FormCreate();
    void FormActivate();
    void mServerExitClick();
    void mSettingsConfigClick();
    void btStartClick();
    void ltcpServerAccept(TcpConnection *connection);
    void ltcpServerError(const QString &message, TcpConnection *connection);
    void ltcpServerReceive(TcpConnection *connection);
    void ltcpServerDrop(TcpConnection *connection, const QString &why);
    void ltcpServerAcceptingChange(bool accepting);
    void ltcpServerRefuse(const QString &address);
    void ltcpServerSlow(const QString &sender, const QString &reader);

private:
    friend class tst_server;
    friend void SendClientList();

    void ClientLeft(TcpConnection *connection, QByteArrayView why);
    void Log(const QString &text);
    void LogBytes(std::initializer_list<QByteArrayView> parts);
    // One line of parts known to hold no line break.
    void LogLine(std::initializer_list<QByteArrayView> parts);
    void ScheduleLogFlush();
    void FlushLog();
    void ReleaseFreeMemory();

    quint16 iServerPort = 0;
    QString sServerIP;
    QByteArray sMessage;
    QByteArray sSender;
    QByteArray sTarget;
    bool bFirstActivation = true;
    bool bServerRunning = false;

    RosterModel *m_roster = nullptr; // the rows lbClients shows

    QByteArray m_logLines; // one text's lines on their way to edServerLog (kept for its capacity)
    QTimer m_logTimer;
    bool m_logFlushDue = false; // m_logTimer runs
    // Runs once the arrivals have settled and their rosters are gone.
    QTimer m_memoryTimer;
    int m_memoryReleases = 0;
};

// The one server window, while it exists.
extern TfQuilletServer *fQuilletServer;

// Sends the bytes to every connected client whose address equals target byte
// for byte, or to every connected client when target is exactly "all". A
// roster is a snapshot: one that has not started to leave for a slow client
// is replaced by the next.
void SendToClients(const QByteArray &text, const QByteArray &target, bool isRoster = false);
// Rebuilds lbClients from the connected clients and sends them the roster.
void SendClientList();
