#include "config.h"

#include "errorreport.h"
#include "formlayout.h"
#include "messagebox.h"
#include "serverconfig.h"

#include <QEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShowEvent>

TfConfig *fConfig = nullptr;

namespace
{
QPushButton *MakeButton(QWidget *parent, const char *name, const QString &caption)
{
    auto *button = Named(new QPushButton(caption, parent), name);
    // Enter must press neither button, not even the one that has the focus.
    button->setAutoDefault(false);
    button->setDefault(false);
    return button;
}

quint16 PortOrZero(const QString &text)
{
    return text.isEmpty() ? 0 : PortFromText(text);
}
} // namespace

TfConfig::TfConfig(QWidget *parent) : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint)
{
    fConfig = this;
    setObjectName(QStringLiteral("fConfig"));
    setWindowTitle(QStringLiteral("Quillet Server"));
    setFont(DesignFont(18));

    QWidget *area = MakeClientArea(this, 320, 204);
    Label1 = MakeLabel(area, "Label1", QStringLiteral("Server configuration:"), true);
    Label2 = MakeLabel(area, "Label2", QStringLiteral("IP address"));
    Label3 = MakeLabel(area, "Label3", QStringLiteral("Port"));
    edIP = Named(new QLineEdit(area), "edIP");
    edPort = Named(new QLineEdit(area), "edPort");
    btSave = MakeButton(area, "btSave", QStringLiteral("Save"));
    btCancel = MakeButton(area, "btCancel", QStringLiteral("Cancel"));

    Place(Label1, 10, 10, 158, 23);
    Place(Label2, 10, 52, 82, 25);
    Place(edIP, 100, 48, 136, 33);
    Place(Label3, 10, 92, 32, 25);
    Place(edPort, 100, 88, 50, 33);
    Place(btSave, 216, 128, 94, 31);
    Place(btCancel, 216, 168, 94, 31);

    // Tab cycles edIP, edPort, btSave; btCancel takes the focus only when clicked.
    // Captions, an address and a port stay whole whatever the font's width.
    for (QWidget *w : {static_cast<QWidget *>(Label1), static_cast<QWidget *>(Label2), static_cast<QWidget *>(Label3),
                       static_cast<QWidget *>(btSave), static_cast<QWidget *>(btCancel)})
        FitWidth(w);
    SetUpAddressRow(Label2, edIP, Label3, edPort);

    setTabOrder(edIP, edPort);
    setTabOrder(edPort, btSave);
    setTabOrder(btSave, btCancel);
    btCancel->setFocusPolicy(Qt::ClickFocus);

    // The border resizes the window while the controls keep their places: the
    // design size where the screen holds it, never smaller; on a smaller
    // screen the dialog fits it and the controls scroll.
    FitToScreen(this, QSize(Scaled(320), Scaled(204)), QPoint(Scaled(308), Scaled(171)));

    connect(btSave, &QPushButton::clicked, this, Guarded(this, &TfConfig::btSaveClick));
    connect(btCancel, &QPushButton::clicked, this, Guarded(this, &TfConfig::btCancelClick));
}

TfConfig::~TfConfig()
{
    if (fConfig == this)
        fConfig = nullptr;
}

bool TfConfig::event(QEvent *event)
{
    const bool handled = QDialog::event(event);
    if (event->type() == QEvent::WindowActivate)
        RunHandler([this] { FormActivate(); });
    return handled;
}

void TfConfig::showEvent(QShowEvent *event)
{
    // A new showing records the old address again; a restore from the window system is no new showing.
    if (!event->spontaneous())
        bFirstActivation = true;
    QDialog::showEvent(event);
}

void TfConfig::keyPressEvent(QKeyEvent *event)
{
    // Escape is not Cancel: the dialog has no cancel button.
    if (event->key() == Qt::Key_Escape)
    {
        event->ignore();
        return;
    }
    QDialog::keyPressEvent(event);
}

void TfConfig::FormActivate()
{
    if (!bFirstActivation)
        return;
    // Cleared first, so that a failure is reported once, not at every activation.
    bFirstActivation = false;
    iOldPort = PortOrZero(edPort->text());
    sOldIP = edIP->text();
}

void TfConfig::btSaveClick()
{
    iPort = PortOrZero(edPort->text());
    sIP = edIP->text();
    if (iPort == 0)
    {
        edPort->setFocus();
        ShowMessageBox(BoxKind::Error, QStringLiteral("Configuration error"),
                       QStringLiteral("Invalid or missing port!"), this);
    }
    else if (sIP.isEmpty())
    {
        edIP->setFocus();
        ShowMessageBox(BoxKind::Error, QStringLiteral("Configuration error"), QStringLiteral("Missing IP address!"),
                       this);
    }
    else
    {
        sButton = QStringLiteral("save");
        accept();
    }
}

void TfConfig::btCancelClick()
{
    iPort = iOldPort;
    sIP = sOldIP;
    sButton = QStringLiteral("cancel");
    reject();
}

bool ShowServerConfig(bool busy, QString &serverIP, quint16 &serverPort)
{
    if (busy || !fConfig)
        return false;
    fConfig->edPort->setText(serverPort == 0 ? QString() : QString::number(serverPort));
    fConfig->edIP->setText(serverIP);
    fConfig->sButton.clear();
    fConfig->exec();
    if (fConfig->sButton != QLatin1String("save"))
        return false;
    serverPort = fConfig->iPort;
    serverIP = fConfig->sIP;
    return true;
}

void RunServerConfig(bool busy, QString &serverIP, quint16 &serverPort, QLineEdit *ipEdit, QLineEdit *portEdit)
{
    QString ip = serverIP;
    quint16 port = serverPort;
    if (!ShowServerConfig(busy, ip, port))
        return;
    // Stored first: a write that fails ends the command here, and the window
    // keeps and shows the address it had, as the file does.
    WriteServerConfig(ip, port);
    serverIP = ip;
    serverPort = port;
    portEdit->setText(QString::number(serverPort));
    ipEdit->setText(serverIP);
}
