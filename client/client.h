#pragma once

#include "splitstring.h"

#include <QByteArray>
#include <QList>
#include <QMainWindow>
#include <QString>
#include <QStringList>

class QAction;
class QCloseEvent;
class QEvent;
class QLabel;
class QLineEdit;
class QListWidget;
class QMenu;
class QMenuBar;
class QPushButton;
class Announcer;
class ConversationView;
class Notifier;
class StatusCircle;
class TcpComponent;
class TcpConnection;

// The client's main window: the server address, the connection to the server,
// the roster the server last sent and the conversation.
class TfQuilletClient : public QMainWindow
{
    Q_OBJECT

public:
    explicit TfQuilletClient(QWidget *parent = nullptr);
    ~TfQuilletClient() override;

protected:
    bool event(QEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private slots:
    void FormCreate();
    void FormActivate();
    void btConnectClick();
    void ltcpClientConnect();
    void ltcpClientError(const QString &msg);
    void mClientExitClick();
    void mSettingsConfigClick();
    void btSendClick();
    void ltcpClientReceive(TcpConnection *aSocket);
    void lbClientsSelectionChange();

private:
    friend class tst_client;

    // What the line above the message edit says about the recipient.
    enum class RecipientNote
    {
        None,
        Choose, // Send was pressed with no recipient chosen
        Gone    // the recipient is not in the roster any more
    };

    void HandleServerCommand(TcpConnection *aSocket);
    void DisconnectedReset();
    // "bye" and the forced disconnect, while connected.
    void SayBye();
    void SessionEnding();
    void Leave();
    void ClearRoster();
    void FillRoster(const QStringList &rows, const QString &ownAddress);
    void ShowRecipientNote(RecipientNote note, bool sayAgain = false);
    // A message line, under a new heading unless `heading` is empty.
    void AddLine(const QByteArray &text, const QByteArray &heading = {});
    void NoticeMessage();
    void ShowFromNotification();

    QMenuBar *mMenu = nullptr;
    QMenu *mClient = nullptr;
    QAction *mClientExit = nullptr;
    QMenu *mSettings = nullptr;
    QAction *mSettingsConfig = nullptr;
    TcpComponent *ltcpClient = nullptr;
    QLabel *Label1 = nullptr;
    QLabel *Label2 = nullptr;
    QLabel *Label3 = nullptr;
    QLabel *Label4 = nullptr;
    QLabel *Label5 = nullptr;
    QLineEdit *edServerIP = nullptr;
    QLineEdit *edServerPort = nullptr;
    QLineEdit *edMessage = nullptr;
    ConversationView *edMessages = nullptr;
    QListWidget *lbClients = nullptr;
    StatusCircle *shClientStatus = nullptr;
    QPushButton *btConnect = nullptr;
    QPushButton *btSend = nullptr;
    QLabel *lRecipientNote = nullptr;
    Announcer *announcer = nullptr;
    Notifier *notifier = nullptr;

    quint16 iServerPort = 0;
    QString sServerIP;
    QByteArray sRecipient;
    // Writing a "To" heading clears sLastSender and a "From" heading clears this, so a change of
    // direction gets a new heading: send to A, receive from B, send to A gives three.
    QByteArray sLastRecipient;
    QByteArray sSender;
    QByteArray sLastSender;
    QByteArray sMessage;
    bool bFirstActivation = false;
    // Set by the connect event, so it stays false during an attempt.
    bool bConnected = false;
};
