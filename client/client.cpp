#include "client.h"

#include "announcer.h"
#include "attention.h"
#include "config.h"
#include "conversationview.h"
#include "errorreport.h"
#include "formlayout.h"
#include "menukeys.h"
#include "messagebox.h"
#include "notifier.h"
#include "panekeys.h"
#include "protocol.h"
#include "serverconfig.h"
#include "statuscircle.h"
#include "tcpcomponent.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QSessionManager>
#include <QSignalBlocker>
#include <QStyledItemDelegate>

#include <limits>

namespace
{
// How long a client on its way out waits for its last bytes ("bye" behind a
// long message) to reach the kernel, at most.
constexpr int LeaveMs = 10000;

// The roster. A list given the focus by Tab marks its first row as current
// without choosing it, and Down then chooses the second: here no row looks
// chosen until one is, and the first arrow key chooses the first row.
class RosterList : public QListWidget
{
public:
    using QListWidget::QListWidget;

protected:
    void focusInEvent(QFocusEvent *event) override
    {
        QListWidget::focusInEvent(event);
        if (selectedItems().isEmpty())
            selectionModel()->clearCurrentIndex();
    }
};

// Marks the roster's row that is this client's own address.
constexpr int OwnRowRole = Qt::UserRole;

// Draws the client's own row in bold with "(you)" after the address; the
// row's text stays the address, as it is what Send writes to.
class RosterDelegate : public QStyledItemDelegate
{
public:
    using QStyledItemDelegate::QStyledItemDelegate;

protected:
    void initStyleOption(QStyleOptionViewItem *option, const QModelIndex &index) const override
    {
        QStyledItemDelegate::initStyleOption(option, index);
        if (index.data(OwnRowRole).toBool())
        {
            option->text += QStringLiteral(" (you)");
            option->font.setBold(true);
        }
    }
};
} // namespace

TfQuilletClient::TfQuilletClient(QWidget *parent) : QMainWindow(parent)
{
    setWindowTitle(QStringLiteral("Quillet Client"));
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    setFont(DesignFont(18));

    mMenu = Named(menuBar(), "mMenu");
    // The captions with their access keys; Ctrl+Q is Exit, "bye" included.
    mClient = Named(mMenu->addMenu(QStringLiteral("&Client")), "mClient");
    mClientExit = Named(mClient->addAction(QStringLiteral("E&xit")), "mClientExit");
    mClientExit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    mSettings = Named(mMenu->addMenu(QStringLiteral("Se&ttings")), "mSettings");
    mSettingsConfig = Named(mSettings->addAction(QStringLiteral("Server &configuration")), "mSettingsConfig");
    SetUpMenuKeys(this, mMenu);

    ltcpClient = Named(new TcpComponent(this), "ltcpClient");

    QWidget *area = MakeClientArea(this, 1159, 431);

    Label1 = MakeLabel(area, "Label1", QStringLiteral("Connection:"), true);
    Place(Label1, 10, 16, 92, 23);
    Label2 = MakeLabel(area, "Label2", QStringLiteral("IP address"));
    Place(Label2, 10, 60, 82, 25);
    edServerIP = Named(new QLineEdit(area), "edServerIP");
    Place(edServerIP, 95, 56, 136, 33);
    Label3 = MakeLabel(area, "Label3", QStringLiteral("Port"));
    Place(Label3, 279, 60, 32, 25);
    edServerPort = Named(new QLineEdit(area), "edServerPort");
    Place(edServerPort, 319, 56, 48, 33);
    btConnect = Named(new QPushButton(QStringLiteral("Connect"), area), "btConnect");
    Place(btConnect, 415, 56, 94, 31);
    shClientStatus = Named(new StatusCircle(area), "shClientStatus");
    shClientStatus->setBrushColor(clRed, QStringLiteral("Disconnected"));
    Place(shClientStatus, 528, 56, 31, 31);
    Label4 = MakeLabel(area, "Label4", QStringLiteral("Messages:"), true);
    Place(Label4, 600, 16, 77, 23);
    edMessages = Named(new ConversationView(area), "edMessages");
    edMessages->setFont(FixedPitchFont(QStringLiteral("Consolas"), 12));
    edMessages->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // Tab passes it by; F6 reaches it from the keyboard, and F6 or Escape goes back.
    edMessages->setFocusPolicy(Qt::ClickFocus);
    SetUpPaneKeys(this, edMessages);
    Place(edMessages, 602, 48, 549, 328);
    Label5 = MakeLabel(area, "Label5", QStringLiteral("Clients:"), true);
    Place(Label5, 10, 112, 55, 23);
    lbClients = Named(new RosterList(area), "lbClients");
    lbClients->setSelectionMode(QAbstractItemView::SingleSelection);
    lbClients->setSortingEnabled(false);
    lbClients->setItemDelegate(new RosterDelegate(lbClients));
    Place(lbClients, 10, 144, 150, 280);
    edMessage = Named(new QLineEdit(area), "edMessage");
    // A message has no length limit of its own; QLineEdit would cut it at 32767.
    edMessage->setMaxLength(std::numeric_limits<int>::max());
    Place(edMessage, 279, 391, 769, 33);
    btSend = Named(new QPushButton(QStringLiteral("Send"), area), "btSend");
    Place(btSend, 1057, 391, 94, 33);
    // Above the message edit, where the eye is when Send is pressed: what
    // stands in the way of the recipient. Hidden while there is nothing to say.
    lRecipientNote = Named(new QLabel(area), "lRecipientNote");
    lRecipientNote->setTextFormat(Qt::PlainText);
    lRecipientNote->setWordWrap(true);
    lRecipientNote->setAlignment(Qt::AlignLeft | Qt::AlignBottom);
    lRecipientNote->hide();
    Place(lRecipientNote, 279, 300, 316, 86);

    // Names for assistive technology: the label's text, or the control's own.
    SetUpAddressRow(Label2, edServerIP, Label3, edServerPort);
    shClientStatus->setLabel(QStringLiteral("Connection status"));
    edMessages->setAccessibleName(QStringLiteral("Messages"));
    lbClients->setAccessibleName(QStringLiteral("Clients"));
    edMessage->setAccessibleName(QStringLiteral("Message"));

    // Captions, an address and a port stay whole whatever the font's width.
    for (QWidget *label : {Label1, Label2, Label3, Label4, Label5})
        FitWidth(label);
    FitWidth(btConnect, {QStringLiteral("Connect"), QStringLiteral("Disconnect")});
    FitWidth(btSend);

    setTabOrder(edServerIP, edServerPort);
    setTabOrder(edServerPort, btConnect);
    setTabOrder(btConnect, lbClients);
    setTabOrder(lbClients, edMessage);
    setTabOrder(edMessage, btSend);
    // Enter on the focused button presses it, as Space does; Enter in the
    // message edit sends, as the button would (nothing while it is disabled).
    btConnect->setAutoDefault(true);
    btSend->setAutoDefault(true);
    connect(edMessage, &QLineEdit::returnPressed, btSend, &QPushButton::click);

    // The client area below the menu bar; the controls keep their places. The
    // design size where the screen holds it, never smaller; on a smaller
    // screen the window fits it and the client area scrolls.
    FitToScreen(this, QSize(Scaled(1159), Scaled(431) + mMenu->sizeHint().height()), QPoint(Scaled(182), Scaled(157)));

    connect(btConnect, &QPushButton::clicked, this, Guarded(this, &TfQuilletClient::btConnectClick));
    connect(btSend, &QPushButton::clicked, this, Guarded(this, &TfQuilletClient::btSendClick));
    connect(lbClients, &QListWidget::itemSelectionChanged, this,
            Guarded(this, &TfQuilletClient::lbClientsSelectionChange));
    connect(mClientExit, &QAction::triggered, this, Guarded(this, &TfQuilletClient::mClientExitClick));
    connect(mSettingsConfig, &QAction::triggered, this, Guarded(this, &TfQuilletClient::mSettingsConfigClick));
    connect(ltcpClient, &TcpComponent::OnConnect, this, Guarded(this, &TfQuilletClient::ltcpClientConnect));
    connect(ltcpClient, &TcpComponent::OnError, this, Guarded(this, &TfQuilletClient::ltcpClientError));
    ltcpClient->connectReceive(this, Guarded(this, &TfQuilletClient::ltcpClientReceive));
    // However the program ends, the server hears "bye": the session's end
    // asks first (and may still be cancelled), and the application's last
    // moment lets what is still on its way out reach the kernel.
    connect(qApp, &QGuiApplication::commitDataRequest, this,
            [this](QSessionManager &) { RunHandler([this] { SessionEnding(); }); });
    connect(qApp, &QCoreApplication::aboutToQuit, this, Guarded(this, &TfQuilletClient::Leave));

    announcer = new Announcer(this);
    notifier = new Notifier(this);
    connect(notifier, &Notifier::activated, this, &TfQuilletClient::ShowFromNotification);

    RunHandler([this] { FormCreate(); });
}

TfQuilletClient::~TfQuilletClient() = default;

bool TfQuilletClient::event(QEvent *event)
{
    const bool handled = QMainWindow::event(event);
    if (event->type() == QEvent::WindowActivate)
    {
        // The user is looking at the conversation: its notifications are old news.
        notifier->closeAll();
        RunHandler([this] { FormActivate(); });
    }
    return handled;
}

void TfQuilletClient::closeEvent(QCloseEvent *event)
{
    // The close button, Alt+F4, the window manager and Exit all end here.
    RunHandler([this] { SayBye(); });
    QMainWindow::closeEvent(event);
}

void TfQuilletClient::FormCreate()
{
    bFirstActivation = true;
    bConnected = false;
    btSend->setEnabled(false);
}

void TfQuilletClient::FormActivate()
{
    if (bFirstActivation)
    {
        // Cleared first, so a file that fails to load is reported once, not at every activation.
        bFirstActivation = false;
        LoadServerSettings(sServerIP, iServerPort);
        edServerIP->setText(sServerIP);
        edServerPort->setText(QString::number(iServerPort));
    }
    if (sServerIP.isEmpty())
        edServerIP->setFocus(Qt::ActiveWindowFocusReason);
    else if (iServerPort == 0)
        edServerPort->setFocus(Qt::ActiveWindowFocusReason);
    else
        btConnect->setFocus(Qt::ActiveWindowFocusReason);
}

void TfQuilletClient::btConnectClick()
{
    if (btConnect->text() == QLatin1String("Connect"))
    {
        sServerIP = edServerIP->text();
        iServerPort = PortFromText(edServerPort->text());
        // The outcome comes later, as the connect event or the error event;
        // until then the light, and the screen reader, say where it goes.
        if (!sServerIP.isEmpty() && iServerPort != 0)
        {
            ltcpClient->connectTo(sServerIP, iServerPort);
            if (ltcpClient->isConnecting())
            {
                const QString where =
                    QStringLiteral("Connecting to %1 port %2\u2026").arg(sServerIP, QString::number(iServerPort));
                shClientStatus->setBrushColor(clYellow, where, StatusCircle::Fill::Ring);
                announcer->announce(where);
            }
        }
    }
    else if (bConnected)
    {
        ltcpClient->send(Protocol::Bye);
        ltcpClient->disconnectAll();
        DisconnectedReset();
    }
}

void TfQuilletClient::ltcpClientConnect()
{
    bConnected = true;
    shClientStatus->setBrushColor(clLime, QStringLiteral("Connected"));
    btConnect->setText(QStringLiteral("Disconnect"));
    btSend->setEnabled(true);
    sRecipient.clear();
    sLastRecipient.clear();
    sLastSender.clear();
    announcer->announce(QStringLiteral("Connected to %1 port %2").arg(sServerIP).arg(iServerPort));
}

void TfQuilletClient::ltcpClientError(const QString &msg)
{
    // A failure that ended the connection (the server's machine stopped
    // answering, say) ends the conversation too; any other leaves it as it is.
    const TcpConnection *connection = ltcpClient->clientConnection();
    const bool ended = bConnected && connection && !connection->isConnected();
    if (ended)
        ltcpClient->disconnectAll();
    // An attempt that failed leaves the window as it was before: disconnected.
    if (!bConnected && !ltcpClient->isConnecting())
        shClientStatus->setBrushColor(clRed, QStringLiteral("Disconnected"));
    ShowMessageBox(BoxKind::Error, QStringLiteral("Network error"),
                   QStringLiteral("QuilletClient returned the error message: ") + msg, this);
    if (ended)
        DisconnectedReset();
}

void TfQuilletClient::mClientExitClick()
{
    SayBye();
    close();
}

void TfQuilletClient::SayBye()
{
    // Once: a connection that has ended, or was given up, hears nothing more.
    const TcpConnection *connection = ltcpClient->clientConnection();
    if (!bConnected || !connection || !connection->isConnected())
        return;
    ltcpClient->send(Protocol::Bye);
    ltcpClient->disconnectAll();
}

void TfQuilletClient::SessionEnding()
{
    // The program may not end here: the logout can still be cancelled, and
    // then the window shows what is true, that it is no longer connected.
    if (!bConnected)
        return;
    SayBye();
    DisconnectedReset();
}

void TfQuilletClient::Leave()
{
    SayBye();
    ltcpClient->finishSending(LeaveMs);
}

void TfQuilletClient::mSettingsConfigClick()
{
    // A pending connection attempt does not count as connected.
    RunServerConfig(bConnected, sServerIP, iServerPort, edServerIP, edServerPort);
}

void TfQuilletClient::btSendClick()
{
    sMessage = edMessage->text().toUtf8();
    if (sRecipient.isEmpty())
    {
        ShowRecipientNote(RecipientNote::Choose, true);
        return;
    }
    if (sMessage.isEmpty())
        return;
    QByteArray heading;
    if (sRecipient != sLastRecipient)
    {
        heading = "  To " + sRecipient + ':';
        sLastRecipient = sRecipient;
        sLastSender.clear();
    }
    AddLine(sMessage, heading);
    ltcpClient->send(MsgCommand(sRecipient, sMessage));
}

void TfQuilletClient::ltcpClientReceive(TcpConnection *aSocket)
{
    sMessage.clear();
    sMessage = ltcpClient->read(aSocket);
    // Sends that came together are handled one after the other, each as its
    // own command: a roster ends where its digits, dots and spaces end.
    for (const QByteArray &part : SplitServerCommands(sMessage))
    {
        sMessage = part;
        HandleServerCommand(aSocket);
    }
}

// One command of a read, in sMessage.
void TfQuilletClient::HandleServerCommand(TcpConnection *aSocket)
{
    const ClientCommand command = ParseServerCommand(sMessage);
    // An empty read on a connection that is no longer open is its end: the
    // server closed or reset it without "bye" (it crashed or was killed).
    // That ends the conversation as its "bye" does.
    const bool ended = sMessage.isEmpty() && bConnected && aSocket && !aSocket->isConnected();
    if (command.kind == ClientCommand::Kind::Bye || ended)
    {
        // The conversation is over: the connection closes with it, so nothing
        // more the server sends can reach this window (another "bye" included).
        ltcpClient->disconnectAll();
        ShowMessageBox(BoxKind::Warning, QStringLiteral("Network problem"),
                       QStringLiteral("QuilletServer closed the connection"), this);
        DisconnectedReset();
    }
    else if (command.kind == ClientCommand::Kind::List)
    {
        FillRoster(command.roster, aSocket->localAddress());
    }
    else if (command.kind == ClientCommand::Kind::Msg)
    {
        sSender = command.sender;
        sMessage = command.text;
        QByteArray heading;
        if (sSender != sLastSender)
        {
            heading = "  From " + sSender + ':';
            sLastSender = sSender;
            sLastRecipient.clear();
        }
        AddLine(sMessage, heading);
        // A message for someone working in another window: the task bar says so
        // until this window is activated.
        if (!isActiveWindow())
            AskForAttention(this);
        NoticeMessage();
    }
}

void TfQuilletClient::lbClientsSelectionChange()
{
    const QList<QListWidgetItem *> selected = lbClients->selectedItems();
    sRecipient = selected.isEmpty() ? QByteArray() : selected.first()->text().toUtf8();
    // A row of the roster, or none: nothing stands in the way until Send says so.
    ShowRecipientNote(RecipientNote::None);
}

void TfQuilletClient::DisconnectedReset()
{
    bConnected = false;
    shClientStatus->setBrushColor(clRed, QStringLiteral("Disconnected"));
    ClearRoster();
    edMessages->clear();
    edMessage->clear();
    btConnect->setText(QStringLiteral("Connect"));
    btSend->setEnabled(false);
}

void TfQuilletClient::ClearRoster()
{
    // Removing rows is not the user's choice: the recipient stays as it was.
    const QSignalBlocker block(lbClients);
    lbClients->clear();
    ShowRecipientNote(RecipientNote::None);
}

// A new roster in place of the old. The recipient's row is selected again
// when it is still listed, under the blocker: the choice stays as it was and
// the row shows it. When it is not, the note says so before a Send goes there.
void TfQuilletClient::FillRoster(const QStringList &rows, const QString &ownAddress)
{
    const QSignalBlocker block(lbClients);
    lbClients->clear();
    QListWidgetItem *chosen = nullptr;
    for (const QString &row : rows)
    {
        auto *item = new QListWidgetItem(row, lbClients);
        if (!ownAddress.isEmpty() && row == ownAddress)
        {
            item->setData(OwnRowRole, true);
            item->setData(Qt::AccessibleDescriptionRole, QStringLiteral("you"));
            item->setToolTip(QStringLiteral("you"));
        }
        if (!chosen && !sRecipient.isEmpty() && row.toUtf8() == sRecipient)
            chosen = item;
    }
    if (chosen)
        lbClients->setCurrentItem(chosen);
    // With no recipient, a hint given at Send still holds.
    if (!sRecipient.isEmpty())
        ShowRecipientNote(chosen ? RecipientNote::None : RecipientNote::Gone);
}

// Shows the note above the message edit, and gives it to Send as its
// description; a screen reader hears it when it says something new, or again
// when asked (each Send pressed in vain).
void TfQuilletClient::ShowRecipientNote(RecipientNote note, bool sayAgain)
{
    QString text;
    if (note == RecipientNote::Choose)
        text = QStringLiteral("Choose a recipient in Clients");
    else if (note == RecipientNote::Gone)
        text = QStringLiteral("%1 is not in Clients any more: a message to it reaches nobody")
                   .arg(QString::fromUtf8(sRecipient));
    const bool say = !text.isEmpty() && (sayAgain || text != lRecipientNote->text());
    lRecipientNote->setText(text);
    lRecipientNote->setVisible(!text.isEmpty());
    btSend->setAccessibleDescription(text);
    if (say)
        announcer->announce(text);
}

// Tells the user who is not watching the conversation that a message came:
// in the window, through the screen reader; elsewhere, as a notification.
void TfQuilletClient::NoticeMessage()
{
    const QString sender = QString::fromUtf8(sSender.left(3 * (Announcer::MaxLength + 1)));
    // Only the start of a long text is said or shown, cut where it goes. No
    // UTF-16 unit takes more than three bytes, so these bytes hold more units
    // than the announcer or the notifier keeps.
    const int kept = isActiveWindow() ? Announcer::MaxLength : Notifier::MaxBodyLength;
    const QString text = QString::fromUtf8(sMessage.left(3 * (kept + 1)));
    if (isActiveWindow())
        announcer->announceMessage(sender, text);
    else
        notifier->notify(sender.isEmpty() ? windowTitle() : sender, text);
}

void TfQuilletClient::ShowFromNotification()
{
    if (isMinimized())
        showNormal();
    raise();
    activateWindow();
}

void TfQuilletClient::AddLine(const QByteArray &text, const QByteArray &heading)
{
    // An empty message still stands as one (empty) line; a heading before it
    // is the same addition to the conversation.
    edMessages->appendMessage(heading, text);
}
