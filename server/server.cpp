#include "server.h"

#include "config.h"
#include "errorreport.h"
#include "formlayout.h"
#include "logview.h"
#include "menukeys.h"
#include "messagebox.h"
#include "panekeys.h"
#include "protocol.h"
#include "rostermodel.h"
#include "serverconfig.h"
#include "statuscircle.h"
#include "tcpcomponent.h"

#include <QAction>
#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QTimer>

#include <cstring>

#ifdef __GLIBC__
#include <malloc.h>
#endif

TfQuilletServer *fQuilletServer = nullptr;

namespace
{
// How long a log line may wait to be shown, batched with the lines after it.
constexpr int LogFlushMs = 100;
// Quiet after the last roster before freed memory goes back to the system.
constexpr int MemoryQuietMs = 1000;
// The most of a target that the log keeps: an address is at most 15 bytes.
constexpr qsizetype LoggedTargetBytes = 256;
// Room for a dotted IPv4 address, the usual target.
constexpr qsizetype AddressBytes = 16;

// A target as the log shows it: on one line, its line breaks written as \r
// and \n, and cut after LoggedTargetBytes (at a character's start) with its
// full length noted, so one peer's text cannot swell the log.
QByteArray LoggedTarget(const QByteArray &target)
{
    qsizetype keep = target.size();
    if (keep > LoggedTargetBytes)
    {
        keep = LoggedTargetBytes;
        while (keep > 0 && (static_cast<unsigned char>(target[keep]) & 0xC0) == 0x80)
            --keep;
    }
    QByteArray out;
    out.reserve(keep + 32);
    for (qsizetype i = 0; i < keep; ++i)
    {
        const char ch = target[i];
        if (ch == '\r')
            out += "\\r";
        else if (ch == '\n')
            out += "\\n";
        else
            out += ch;
    }
    if (keep < target.size())
        out += "\xE2\x80\xA6 (" + QByteArray::number(target.size()) + " bytes)";
    return out;
}
} // namespace

TfQuilletServer::TfQuilletServer(QWidget *parent)
    : QMainWindow(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                              Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint)
{
    fQuilletServer = this;
    setObjectName(QStringLiteral("fQuilletServer"));
    setWindowTitle(QStringLiteral("Quillet Server"));
    setFont(DesignFont(18));

    mMenu = Named(menuBar(), "mMenu");
    // The captions with their access keys; Ctrl+Q is Exit, "bye" included.
    mServer = Named(mMenu->addMenu(QStringLiteral("&Server")), "mServer");
    mServerExit = Named(mServer->addAction(QStringLiteral("E&xit")), "mServerExit");
    mServerExit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    mSettings = Named(mMenu->addMenu(QStringLiteral("Se&ttings")), "mSettings");
    mSettingsConfig = Named(mSettings->addAction(QStringLiteral("Server &configuration")), "mSettingsConfig");
    SetUpMenuKeys(this, mMenu);

    ltcpServer = Named(new TcpComponent(this), "ltcpServer");
    // Nobody waits on a client that stops reading: it loses its connection.
    ltcpServer->dropStuckReaders = true;

    QWidget *area = MakeClientArea(this, 1159, 431);

    Label1 = MakeLabel(area, "Label1", QStringLiteral("Connection:"), true);
    Label2 = MakeLabel(area, "Label2", QStringLiteral("IP address"));
    edServerIP = Named(new QLineEdit(area), "edServerIP");
    Label3 = MakeLabel(area, "Label3", QStringLiteral("Port"));
    edServerPort = Named(new QLineEdit(area), "edServerPort");
    btStart = Named(new QPushButton(QStringLiteral("Start"), area), "btStart");
    shServerStatus = Named(new StatusCircle(area), "shServerStatus");
    Label4 = MakeLabel(area, "Label4", QStringLiteral("Log:"), true);
    edServerLog = Named(new LogView(area), "edServerLog");
    Label5 = MakeLabel(area, "Label5", QStringLiteral("Clients:"), true);
    lbClients = Named(new QListView(area), "lbClients");
    m_roster = new RosterModel(lbClients);
    lbClients->setModel(m_roster);
    lbClients->setUniformItemSizes(true);

    Place(Label1, 10, 16, 92, 23);
    Place(Label2, 10, 60, 82, 25);
    Place(edServerIP, 95, 56, 136, 33);
    Place(Label3, 279, 60, 32, 25);
    Place(edServerPort, 319, 56, 50, 33);
    Place(btStart, 415, 56, 94, 31);
    Place(shServerStatus, 528, 56, 31, 31);
    Place(Label4, 600, 16, 32, 23);
    Place(edServerLog, 602, 48, 549, 376);
    Place(Label5, 10, 112, 55, 23);
    Place(lbClients, 10, 144, 150, 280);

    shServerStatus->setBrushColor(clRed, QStringLiteral("Stopped"));
    edServerLog->setFont(FixedPitchFont(QStringLiteral("Consolas"), 15));
    edServerLog->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // Tab passes it by; F6 reaches it from the keyboard, and F6 or Escape goes back.
    edServerLog->setFocusPolicy(Qt::ClickFocus);
    SetUpPaneKeys(this, edServerLog);

    // Names for assistive technology: the label's text, or the control's own.
    SetUpAddressRow(Label2, edServerIP, Label3, edServerPort);
    shServerStatus->setLabel(QStringLiteral("Server status"));
    edServerLog->setAccessibleName(QStringLiteral("Log"));
    lbClients->setAccessibleName(QStringLiteral("Clients"));

    // Captions, an address and a port stay whole whatever the font's width.
    for (QWidget *label : {Label1, Label2, Label3, Label4, Label5})
        FitWidth(label);
    FitWidth(btStart, {QStringLiteral("Start"), QStringLiteral("Stop")});

    setTabOrder(edServerIP, edServerPort);
    setTabOrder(edServerPort, btStart);
    setTabOrder(btStart, lbClients);
    // Enter on the focused button presses it, as Space does.
    btStart->setAutoDefault(true);

    // The client area below the menu bar; the controls keep their places. The
    // design size where the screen holds it, never smaller; on a smaller
    // screen the window fits it and the client area scrolls.
    FitToScreen(this, QSize(Scaled(1159), Scaled(431) + mMenu->sizeHint().height()), QPoint(Scaled(182), Scaled(157)));

    connect(btStart, &QPushButton::clicked, this, Guarded(this, &TfQuilletServer::btStartClick));
    connect(mServerExit, &QAction::triggered, this, Guarded(this, &TfQuilletServer::mServerExitClick));
    connect(mSettingsConfig, &QAction::triggered, this, Guarded(this, &TfQuilletServer::mSettingsConfigClick));
    connect(ltcpServer, &TcpComponent::OnAccept, this, Guarded(this, &TfQuilletServer::ltcpServerAccept));
    ltcpServer->connectReceive(this, Guarded(this, &TfQuilletServer::ltcpServerReceive));
    connect(ltcpServer, &TcpComponent::OnError, this, Guarded(this, &TfQuilletServer::ltcpServerError));
    connect(ltcpServer, &TcpComponent::OnDrop, this, Guarded(this, &TfQuilletServer::ltcpServerDrop));
    connect(ltcpServer, &TcpComponent::OnAcceptingChange, this,
            Guarded(this, &TfQuilletServer::ltcpServerAcceptingChange));
    connect(ltcpServer, &TcpComponent::OnRefuse, this, Guarded(this, &TfQuilletServer::ltcpServerRefuse));
    connect(ltcpServer, &TcpComponent::OnSlow, this, Guarded(this, &TfQuilletServer::ltcpServerSlow));

    m_logTimer.setSingleShot(true);
    m_logTimer.setInterval(LogFlushMs);
    connect(&m_logTimer, &QTimer::timeout, this, &TfQuilletServer::FlushLog);
    m_memoryTimer.setSingleShot(true);
    m_memoryTimer.setInterval(MemoryQuietMs);
    connect(&m_memoryTimer, &QTimer::timeout, this,
            [this]
            {
                // A roster still waiting for a slow client is freed when it goes.
                if (ltcpServer->holdsSnapshots())
                    m_memoryTimer.start();
                else
                    ReleaseFreeMemory();
            });

    FormCreate();
}

TfQuilletServer::~TfQuilletServer()
{
    if (fQuilletServer == this)
        fQuilletServer = nullptr;
}

void TfQuilletServer::setMemoryQuietMs(int ms)
{
    m_memoryTimer.setInterval(ms);
}

bool TfQuilletServer::event(QEvent *event)
{
    const bool handled = QMainWindow::event(event);
    if (event->type() == QEvent::WindowActivate)
        RunHandler([this] { FormActivate(); });
    return handled;
}

void TfQuilletServer::Log(const QString &text)
{
    LogBytes({text.toUtf8()});
}

void TfQuilletServer::LogBytes(std::initializer_list<QByteArrayView> parts)
{
    // The parts are one text, added as lines like a text area would: a CR, an
    // LF or a CR LF ends a line, and a break at the very end adds no empty line.
    // The lines go to the log at once, as UTF-8 each ended by one LF; the log
    // is redrawn a few times a second: under load a repaint per relayed message
    // would cost more than the relay.
    qsizetype total = 0;
    for (const QByteArrayView part : parts)
        total += part.size();
    if (total == 0)
        return;
    m_logLines.resize(total + 1);
    char *out = m_logLines.data();
    bool afterCR = false;
    bool open = false; // a line has been started and not ended
    for (const QByteArrayView part : parts)
    {
        if (part.isEmpty())
            continue;
        // Most parts hold no line break: copied whole.
        if (!std::memchr(part.data(), '\n', size_t(part.size())) &&
            !std::memchr(part.data(), '\r', size_t(part.size())))
        {
            std::memcpy(out, part.data(), size_t(part.size()));
            out += part.size();
            afterCR = false;
            open = true;
            continue;
        }
        for (const char ch : part)
        {
            if (ch == '\r' || ch == '\n')
            {
                if (!(afterCR && ch == '\n'))
                    *out++ = '\n';
                afterCR = ch == '\r';
                open = false;
                continue;
            }
            *out++ = ch;
            afterCR = false;
            open = true;
        }
    }
    if (open)
        *out++ = '\n';
    m_logLines.truncate(out - m_logLines.constData());
    edServerLog->addLines(m_logLines);
    ScheduleLogFlush();
}

void TfQuilletServer::LogLine(std::initializer_list<QByteArrayView> parts)
{
    edServerLog->addLine(parts);
    ScheduleLogFlush();
}

void TfQuilletServer::ScheduleLogFlush()
{
    // A flag, not the timer's own state: this runs for every relayed message.
    if (m_logFlushDue)
        return;
    m_logFlushDue = true;
    m_logTimer.start();
}

void TfQuilletServer::FlushLog()
{
    m_logTimer.stop();
    m_logFlushDue = false;
    edServerLog->refresh();
}

// Every arrival makes a roster of every address for every client, and those
// rosters are freed between the blocks of the connections made meanwhile. The
// allocator keeps such free pages for itself unless told otherwise: after a
// wave of a thousand arrivals, the idle server would hold over 100 KiB more.
void TfQuilletServer::ReleaseFreeMemory()
{
#ifdef __GLIBC__
    malloc_trim(0);
#endif
    ++m_memoryReleases;
}

void TfQuilletServer::FormCreate()
{
    bFirstActivation = true;
    bServerRunning = false;
}

void TfQuilletServer::FormActivate()
{
    if (bFirstActivation)
    {
        // Cleared first: a file that fails to load is reported once, not at every activation.
        bFirstActivation = false;
        LoadServerSettings(sServerIP, iServerPort);
        edServerIP->setText(sServerIP);
        edServerPort->setText(QString::number(iServerPort));
    }
    if (sServerIP.isEmpty())
        edServerIP->setFocus();
    else if (iServerPort == 0)
        edServerPort->setFocus();
    else
        btStart->setFocus();
}

void TfQuilletServer::btStartClick()
{
    if (btStart->text() == QLatin1String("Start"))
    {
        sServerIP = edServerIP->text();
        iServerPort = PortFromText(edServerPort->text());
        if (sServerIP.isEmpty() || iServerPort == 0)
            return;
        ltcpServer->host = sServerIP;
        // All interfaces: the typed IP is only shown and stored.
        bServerRunning = ltcpServer->listen(iServerPort, QStringLiteral("0.0.0.0"));
        if (!bServerRunning)
            return;
        shServerStatus->setBrushColor(clLime, QStringLiteral("Running"));
        Log(QStringLiteral("Quillet Server started at IP=") + sServerIP + QStringLiteral(", port=") +
            QString::number(iServerPort));
        btStart->setText(QStringLiteral("Stop"));
        return;
    }
    if (!bServerRunning)
        return;
    SendToClients(Protocol::Bye, Protocol::All);
    ltcpServer->disconnectAll();
    bServerRunning = false;
    shServerStatus->setBrushColor(clRed, QStringLiteral("Stopped"));
    m_roster->clear();
    Log(QStringLiteral("Quillet Server stopped"));
    btStart->setText(QStringLiteral("Start"));
}

void TfQuilletServer::mServerExitClick()
{
    if (bServerRunning)
    {
        SendToClients(Protocol::Bye, Protocol::All);
        ltcpServer->disconnectAll();
    }
    close();
}

void TfQuilletServer::mSettingsConfigClick()
{
    RunServerConfig(bServerRunning, sServerIP, iServerPort, edServerIP, edServerPort);
}

void TfQuilletServer::ltcpServerAccept(TcpConnection *connection)
{
    Log(QStringLiteral("Quillet client with IP=") + connection->peerAddress() + QStringLiteral(" connected"));
    SendClientList();
}

void TfQuilletServer::ltcpServerError(const QString &message, TcpConnection *connection)
{
    // The listener's own failures need the user. One client's failure (its
    // host vanished, its link broke) is that client's business: a box would
    // stop the relay for everyone until someone clicks OK.
    if (!connection)
    {
        ShowMessageBox(BoxKind::Error, QStringLiteral("Network error"),
                       QStringLiteral("QuilletServer returned the error message: ") + message, this);
        return;
    }
    ClientLeft(connection, QByteArray(" dropped: ") + message.toUtf8());
}

void TfQuilletServer::ltcpServerReceive(TcpConnection *connection)
{
    sSender = connection->peerAddressBytes();
    // Into the same buffer every time: the engine fills the one before with a later read.
    ltcpServer->read(connection, sMessage);
    // An empty read on a connection that is no longer open is its end: the
    // peer closed or reset it without "bye". It leaves all the same, at once,
    // so nobody is left writing to an address that is gone.
    if (sMessage.isEmpty() && !connection->isConnected())
    {
        ClientLeft(connection, " disconnected without bye");
        return;
    }
    const ServerCommand command = ParseClientCommand(sMessage);
    if (command.kind == ServerCommand::Kind::Bye)
    {
        ClientLeft(connection, " disconnected");
        return;
    }
    if (command.kind != ServerCommand::Kind::Msg)
        return;
    // The command's views point into sMessage, whose head is rewritten below:
    // the target is copied first, onto the stack when it is no longer than an
    // address, else into sTarget.
    char shortTarget[AddressBytes];
    const qsizetype targetSize = command.target.size();
    QByteArray target;
    if (targetSize <= AddressBytes)
    {
        if (targetSize > 0)
            std::memcpy(shortTarget, command.target.data(), size_t(targetSize));
        target = QByteArray::fromRawData(shortTarget, targetSize);
    }
    else
    {
        sTarget.resize(targetSize);
        std::memcpy(sTarget.data(), command.target.data(), size_t(targetSize));
        target = sTarget;
    }
    // The receiver sees the address the server got the message from, never
    // one the sender wrote; the command is rewritten in its own buffer.
    SetMsgSender(sMessage, command.body, sSender);
    SendToClients(sMessage, target);
    // The sender is a dotted address and the words are the log's own: the
    // line needs no scan for breaks when the target is short and holds none.
    if (targetSize <= LoggedTargetBytes && !command.targetHasLineBreak)
        LogLine({"Relayed message from ", sSender, " to ", target});
    else
        LogBytes({"Relayed message from ", sSender, " to ", LoggedTarget(target)});
}

void TfQuilletServer::ltcpServerDrop(TcpConnection *connection, const QString &why)
{
    // The component has let go of it already.
    ClientLeft(connection, QByteArray(" dropped: ") + why.toUtf8());
}

// Every way a client leaves (its "bye", its close or reset, a failure, a drop)
// ends its connection, writes one line and sends the new roster to everyone.
void TfQuilletServer::ClientLeft(TcpConnection *connection, QByteArrayView why)
{
    ltcpServer->disconnectOne(connection);
    LogBytes({"Quillet client with IP=", connection->peerAddressBytes(), why});
    SendClientList();
}

void TfQuilletServer::ltcpServerAcceptingChange(bool accepting)
{
    Log(accepting ? QStringLiteral("Quillet Server accepts new clients again")
                  : QStringLiteral("Quillet Server paused accepting new clients: no descriptors to spare"));
}

void TfQuilletServer::ltcpServerRefuse(const QString &address)
{
    Log(QStringLiteral("Quillet client with IP=") + address +
        QStringLiteral(" refused: too many connections from that address"));
}

void TfQuilletServer::ltcpServerSlow(const QString &sender, const QString &reader)
{
    Log(QStringLiteral("Quillet client with IP=%1 slowed: IP=%2 has over %3 KiB waiting; "
                       "it is read again once that is under %4 KiB")
            .arg(sender, reader)
            .arg(TcpComponent::HoldMark / 1024)
            .arg(TcpComponent::ReleaseMark / 1024));
}

void SendToClients(const QByteArray &text, const QByteArray &target, bool isRoster)
{
    TcpComponent *component = fQuilletServer->ltcpServer;
    const TcpComponent::SendKind kind = isRoster ? TcpComponent::SendKind::Snapshot : TcpComponent::SendKind::Message;
    const auto sendOn = [&]
    {
        TcpConnection *connection = component->cursor();
        if (connection->isConnected())
            component->send(text, connection, kind);
    };
    component->resetCursor();
    // The walk stops only at the connections the text is for.
    if (target == Protocol::All)
    {
        while (component->stepCursor())
            sendOn();
        return;
    }
    // The address is read once for the whole walk.
    const TcpComponent::CursorTarget address(target);
    while (component->stepCursorTo(address))
        sendOn();
}

void SendClientList()
{
    TfQuilletServer *window = fQuilletServer;
    TcpComponent *component = window->ltcpServer;
    // The rows of lbClients and of the roster command: each shares its connection's bytes.
    QList<QByteArray> addresses;
    addresses.reserve(component->connectionCount());
    component->resetCursor();
    while (component->stepCursor())
    {
        TcpConnection *connection = component->cursor();
        if (!connection->isConnected())
            continue;
        addresses.append(connection->peerAddressBytes());
    }
    window->m_roster->setRows(addresses);
    window->m_memoryTimer.start();
    // The walk is over before sending: both walks share the component's one cursor.
    SendToClients(ListCommand(addresses), Protocol::All, true);
}
