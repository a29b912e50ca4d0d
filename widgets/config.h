#pragma once

#include <QDialog>
#include <QString>

class QEvent;
class QKeyEvent;
class QLabel;
class QLineEdit;
class QPushButton;
class QShowEvent;

// The modal dialog that edits a server address (IP text and port). The Settings command fills the
// edits, shows it, and reads from sButton how the showing ended: "save" (iPort and sIP hold the
// accepted address), "cancel" (they hold the address shown at the start), or empty (closed any
// other way; they are not to be used).
class TfConfig : public QDialog
{
    Q_OBJECT

public:
    explicit TfConfig(QWidget *parent = nullptr);
    ~TfConfig() override;

    QLabel *Label1 = nullptr;
    QLabel *Label2 = nullptr;
    QLabel *Label3 = nullptr;
    QLineEdit *edIP = nullptr;
    QLineEdit *edPort = nullptr;
    QPushButton *btSave = nullptr;
    QPushButton *btCancel = nullptr;

private slots:
    void FormActivate();
    void btSaveClick();
    void btCancelClick();

public:
    quint16 iOldPort = 0;
    QString sOldIP;
    quint16 iPort = 0;
    QString sIP;
    QString sButton;

protected:
    bool event(QEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    bool bFirstActivation = true;
};

// The one configuration dialog, while it exists; each program creates it right after its main window.
extern TfConfig *fConfig;

// The dialog half of the Settings command. Does nothing when busy (connected or listening).
// Otherwise shows fConfig modally with the given address; after a Save that passed the dialog's
// checks, takes the new address into serverIP and serverPort and returns true. Any other ending
// leaves both unchanged and returns false.
bool ShowServerConfig(bool busy, QString &serverIP, quint16 &serverPort);

// The Settings command of both main windows: ShowServerConfig, and after a Save, the new address
// written to server.txt, then taken into serverIP and serverPort and shown in the window's edits.
// A failed write throws FileError before anything of the window changes.
void RunServerConfig(bool busy, QString &serverIP, quint16 &serverPort, QLineEdit *ipEdit, QLineEdit *portEdit);
