/*
 * Checks how a small text file with an ip and a port line is parsed, read, written and loaded.
 * Each test runs in a temporary directory of its own that is made current, so the relative file
 * name meets only that test's file. Tests put raw bytes there, call the functions, and compare the
 * values set, the exact bytes on disk or the exception's text. The failure tests also check that
 * an old file survives and that neither a stray directory entry nor an open descriptor is left.
 * The table functions supply the rows, and their expected values spell out the rules of the
 * format.
 */
#include "apperror.h"
#include "fulldisk.h"
#include "germanmessages.h"
#include "serverconfig.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <optional>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace
{

// A byte string that may hold NUL bytes, all of the literal but its terminator.
template <std::size_t N> QByteArray Bytes(const char (&literal)[N])
{
    // N counts the literal's terminator, hence the minus one. The length is passed because the
    // constructor would otherwise stop at the first NUL.
    return QByteArray(literal, qsizetype(N - 1));
}

// A file error as shown: the operation, the file in full, the reason in English.
QString FileErrorText(const char *operation, const char *reason)
{
    // The path is built from the directory current at the time of the call, so call this while the
    // test's directory is still current. One arg() call fills all three places at once, so a
    // percent sign in the path is not taken for a placeholder.
    return QStringLiteral("Cannot %1 %2: %3")
        .arg(QLatin1String(operation), QDir::current().absoluteFilePath(QString::fromLatin1(ServerConfigFileName)),
             QLatin1String(reason));
}

QString Invalid(const QString &text)
{
    // For values read from a file the text goes in already trimmed: a line "port= 12a " is
    // reported as "12a", quotes included.
    return QLatin1Char('"') + text + QLatin1String("\" is an invalid integer");
}

// Replaces the whole file. A failed check in a helper like this records the failure and by default
// returns from the helper alone, so the calling test runs on.
void WriteRaw(const QByteArray &content)
{
    QFile file(QString::fromLatin1(ServerConfigFileName));
    QVERIFY2(file.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(file.errorString()));
    // The bytes may still be buffered here; the QFile's destructor closes the file on return, so
    // the code under test sees them all.
    QCOMPARE(file.write(content), content.size());
}

QByteArray ReadRaw()
{
    QFile file(QString::fromLatin1(ServerConfigFileName));
    // The marker text makes a comparison fail with the reason in view, where an empty result would
    // look like an empty file.
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray("<cannot open: ") + file.errorString().toUtf8() + ">";
    return file.readAll();
}

// Counts this process's open descriptors, to see that every way out closes the file.
int OpenDescriptors()
{
#ifdef Q_OS_LINUX
    // Useful only as a difference between two counts, since a descriptor the listing itself opens
    // is counted both times. QDir::System keeps the entries that lead to pipes, sockets and the
    // like.
    return int(
        QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System).size());
#else
    // With the same number before and after, the descriptor checks pass here without testing
    // anything.
    return 0;
#endif
}

bool RunningAsRoot()
{
#ifdef Q_OS_UNIX
    // The effective user decides file access, not the user who started the process.
    return geteuid() == 0;
#else
    // Under Wine a Windows program is a Linux process, and its file access
    // is that process's: run by root, it writes a read-only file. Wine shows
    // the host's files on drive Z:.
    QFile status(QStringLiteral("Z:/proc/self/status"));
    // Where that path does not exist the file cannot be opened, and the answer is that this is not
    // root.
    if (!status.open(QIODevice::ReadOnly))
        return false;
    // The Uid line lists the real, then the effective id, separated by tabs. "Uid:\t1000\t0\t0\t0"
    // becomes "1000 0 0 0", and value(1) picks the effective "0".
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("Uid:"))
            return line.mid(4).simplified().split(' ').value(1) == "0";
    return false;
#endif
}

QStringList Entries()
{
    // Hidden and system entries are listed too, so a leftover temporary file with a dot name is
    // not missed.
    QStringList names = QDir().entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    names.sort();
    return names;
}

#ifdef Q_OS_UNIX
int FileMode(const QString &name)
{
    // stat follows symbolic links, so for a link this gives the mode of the file it leads to.
    struct stat st = {};
    if (::stat(QFile::encodeName(name).constData(), &st) != 0)
        return -1;
    // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky.
    return int(st.st_mode & 07777);
}
#endif

} // namespace

// Qt Test runs each private slot as a test, except init, cleanup and the slots ending in _data. A
// _data slot fills the table for the test of the same name and runs before init, so it must not
// rely on the temporary directory. init and cleanup run around every row, so rows share no files.
class tst_serverconfig : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void portFromText_data();
    void portFromText();
    void portFromTextNonAscii_data();
    void portFromTextNonAscii();

    void readFile_data();
    void readFile();
    void readMissingFile();

    void writeExactBytes_data();
    void writeExactBytes();
    void writeReplacesLongerContent();
    void writeThenRead_data();
    void writeThenRead();
    void writeOverDirectoryFails();
    void writeIntoReadOnlyDirectoryFails();
    void failuresNameTheFileInEnglish_data();
    void failuresNameTheFileInEnglish();
    void writeOnFullDiskKeepsOldFile_data();
    void writeOnFullDiskKeepsOldFile();
    void writeGivesTheModeOfAPlainCreate_data();
    void writeGivesTheModeOfAPlainCreate();
    void writeThroughSymbolicLink_data();
    void writeThroughSymbolicLink();

    void loadWithoutFile();
    void loadWithDirectoryOfThatName();
    void loadFromFile();
    void loadEmptyFile();
    void loadUnreadableFile();

private:
    // Owns the directory: resetting the pointer deletes it with everything in it.
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_oldCurrent;
};

void tst_serverconfig::init()
{
    // Saved before the change of directory, as cleanup needs it to get back out.
    m_oldCurrent = QDir::currentPath();
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    QVERIFY(QDir::setCurrent(m_dir->path()));
}

void tst_serverconfig::cleanup()
{
    // Give back what a test took away, so the directory can be removed.
    if (m_dir)
    {
        // The directory comes first: without its execute permission the file inside could be
        // neither examined nor changed.
        QFile::setPermissions(m_dir->path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        const QString file = m_dir->filePath(QString::fromLatin1(ServerConfigFileName));
        // isFile is false for a directory of that name and for a link that leads nowhere, so those
        // are left alone.
        if (QFileInfo(file).isFile())
            QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner);
    }
    // Leave the directory before deleting it, since Windows does not remove a process's current
    // directory.
    QDir::setCurrent(m_oldCurrent);
    m_dir.reset();
}

void tst_serverconfig::portFromText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    // Looked at only in rows where valid is true; the invalid rows carry a 0 as filler.
    QTest::addColumn<int>("port");

    QTest::newRow("default") << "5600" << true << 5600;
    QTest::newRow("zero") << "0" << true << 0;
    QTest::newRow("max port") << "65535" << true << 65535;
    QTest::newRow("plus sign") << "+80" << true << 80;
    QTest::newRow("leading zeros") << "005600" << true << 5600;
    QTest::newRow("minus zero") << "-0" << true << 0;
    // The text is read as a signed 32-bit number and its low 16 bits are kept, so -1 becomes
    // 65535.
    QTest::newRow("minus one wraps") << "-1" << true << 65535;
    QTest::newRow("65536 wraps") << "65536" << true << 0;
    // 70000 - 65536 = 4464.
    QTest::newRow("70000 wraps") << "70000" << true << 4464;
    QTest::newRow("-65536 wraps") << "-65536" << true << 0;
    // The two ends of the 32-bit range are still accepted: 0x7FFFFFFF keeps 0xFFFF, which is
    // 65535, and 0x80000000 keeps 0.
    QTest::newRow("int max") << "2147483647" << true << 65535;
    QTest::newRow("int min") << "-2147483648" << true << 0;

    QTest::newRow("empty") << "" << false << 0;
    QTest::newRow("plus only") << "+" << false << 0;
    QTest::newRow("minus only") << "-" << false << 0;
    QTest::newRow("two signs") << "+-1" << false << 0;
    QTest::newRow("double minus") << "--1" << false << 0;
    QTest::newRow("blank before") << " 5600" << false << 0;
    QTest::newRow("blank after") << "5600 " << false << 0;
    QTest::newRow("tab before") << "\t5600" << false << 0;
    QTest::newRow("blank between") << "5 600" << false << 0;
    QTest::newRow("blank after sign") << "- 1" << false << 0;
    QTest::newRow("hex") << "0x10" << false << 0;
    QTest::newRow("pascal hex") << "$10" << false << 0;
    QTest::newRow("exponent") << "1e3" << false << 0;
    QTest::newRow("decimal point") << "1.0" << false << 0;
    QTest::newRow("trailing letter") << "12a" << false << 0;
    QTest::newRow("letters") << "abc" << false << 0;
    // One step past the 32-bit range is an error and does not wrap, unlike a number that is merely
    // too large for a port.
    QTest::newRow("int max + 1") << "2147483648" << false << 0;
    QTest::newRow("int min - 1") << "-2147483649" << false << 0;
    QTest::newRow("huge") << "99999999999999999999999" << false << 0;
    // This is 2 to the power of 32 behind zeros. Arithmetic that overflowed in 32 bits would see a
    // valid 0, and counting digits alone would misjudge the leading zeros.
    QTest::newRow("huge with leading zeros") << "0000000000004294967296" << false << 0;
}

void tst_serverconfig::portFromText()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QFETCH(int, port);

    // The same rule for both forms of the text.
    for (int form = 0; form < 2; ++form)
    {
        try
        {
            // The first round passes the QString, the second its UTF-8 bytes; both must give the
            // same port or the same error.
            const quint16 got = form == 0 ? PortFromText(text) : PortFromText(text.toUtf8());
            // Reached only if nothing was thrown, so a row marked invalid fails here.
            QVERIFY2(valid, "expected ConvertError");
            QCOMPARE(int(got), port);
        }
        catch (const ConvertError &e)
        {
            QVERIFY2(!valid, qPrintable(e.text()));
            QCOMPARE(e.text(), Invalid(text));
            // what() must carry the same message as text(), encoded as UTF-8.
            QCOMPARE(QString::fromUtf8(e.what()), Invalid(text));
        }
    }
}

// Characters that Unicode-aware code might take for digits or blanks; only ASCII digits and signs
// count, and the text is rejected whole.
void tst_serverconfig::portFromTextNonAscii_data()
{
    QTest::addColumn<QString>("text");

    QTest::newRow("fullwidth digits") << QString::fromUtf8("\xEF\xBC\x95\xEF\xBC\x96");
    QTest::newRow("arabic-indic digits") << QString::fromUtf8("\xD9\xA5\xD9\xA6");
    QTest::newRow("superscript two") << QString::fromUtf8("1\xC2\xB2");
    // The literal is split because a hex escape runs on as long as hex digits follow: "\xA080"
    // would be a single escape.
    QTest::newRow("no-break space") << QString::fromUtf8("\xC2\xA0"
                                                         "80");
    // Split so that the 1 does not join the octal escape. The length 4 takes in the NUL and the 1;
    // without it the text would end at "80", a valid port.
    QTest::newRow("nul inside") << QString::fromLatin1("80\0"
                                                       "1",
                                                       4);
}

void tst_serverconfig::portFromTextNonAscii()
{
    QFETCH(QString, text);
    try
    {
        PortFromText(text);
        QFAIL("expected ConvertError");
    }
    catch (const ConvertError &e)
    {
        QCOMPARE(e.text(), Invalid(text));
    }
    // For the byte form only the exception's type is checked.
    QVERIFY_THROWS_EXCEPTION(ConvertError, PortFromText(text.toUtf8()));
}

void tst_serverconfig::readFile_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("ip");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("error"); // empty: no error

    const QString none;

    // With nothing to read, both values still come back cleared: an empty ip and port 0.
    QTest::newRow("empty file") << QByteArray() << "" << 0 << none;
    QTest::newRow("as written") << QByteArray("ip=192.168.1.10\r\nport=5600\r\n") << "192.168.1.10" << 5600 << none;
    QTest::newRow("port first") << QByteArray("port=5600\r\nip=192.168.1.10\r\n") << "192.168.1.10" << 5600 << none;
    QTest::newRow("LF ends") << QByteArray("ip=192.168.1.10\nport=5600\n") << "192.168.1.10" << 5600 << none;
    QTest::newRow("CR ends") << QByteArray("ip=192.168.1.10\rport=5600\r") << "192.168.1.10" << 5600 << none;
    QTest::newRow("last line without end") << QByteArray("ip=10.0.0.1\r\nport=80") << "10.0.0.1" << 80 << none;
    // Only CR followed by LF is a single line end. LF followed by CR is two, with an empty line
    // between them that is ignored.
    QTest::newRow("LF CR is two ends") << QByteArray("ip=ab\n\rport=81") << "ab" << 81 << none;
    QTest::newRow("CR CR LF") << QByteArray("ip=ab\r\r\nport=82\r\n") << "ab" << 82 << none;
    QTest::newRow("mixed ends") << QByteArray("x\rip=cd\nport=83\r\n\n\r") << "cd" << 83 << none;
    QTest::newRow("only line ends") << QByteArray("\r\n\n\r\r") << "" << 0 << none;
    QTest::newRow("ip only") << QByteArray("ip=host.example\r\n") << "host.example" << 0 << none;
    QTest::newRow("port only") << QByteArray("port=5600\r\n") << "" << 5600 << none;

    // Byte 26 ends the content wherever it stands, so the second ip and port are never seen.
    QTest::newRow("byte 26 ends the file")
        << QByteArray("ip=10.0.0.1\r\nport=5600\r\n\x1aip=9.9.9.9\r\nport=1234\r\n") << "10.0.0.1" << 5600 << none;
    // The value is cut at byte 26, and the port line behind it is lost, which leaves port 0.
    QTest::newRow("byte 26 inside a value")
        << QByteArray("ip=10.0.0.1\x1a.5\r\nport=99\r\n") << "10.0.0.1" << 0 << none;
    QTest::newRow("byte 26 first") << QByteArray("\x1aip=10.0.0.1\r\nport=99\r\n") << "" << 0 << none;
    // The bad port lies behind byte 26 and is never converted, so there is no error.
    QTest::newRow("byte 26 hides a bad port") << QByteArray("port=80\x1a\r\nport=abc\r\n") << "" << 80 << none;
    // What is left is "port=8", whose one-byte value is ignored, hence port 0. The literal is
    // split so that the 0 does not join the hex escape.
    QTest::newRow("byte 26 cuts a port to one digit") << QByteArray("port=8\x1a"
                                                                    "0\r\n")
                                                      << "" << 0 << none;

    QTest::newRow("port trimmed") << QByteArray("port= 5600 \r\n") << "" << 5600 << none;
    // A key must stand at the very start of the line, in lower case, with the equals sign right
    // after it. Blanks are trimmed from the value alone.
    QTest::newRow("blank before port key") << QByteArray(" port=5600\r\n") << "" << 0 << none;
    QTest::newRow("tab before ip key") << QByteArray("\tip=1.2.3.4\r\n") << "" << 0 << none;
    QTest::newRow("capital Port") << QByteArray("Port=5600\r\n") << "" << 0 << none;
    QTest::newRow("capital IP") << QByteArray("IP=1.2.3.4\r\n") << "" << 0 << none;
    QTest::newRow("blank before equals") << QByteArray("ip =1.2.3.4\r\nport =80\r\n") << "" << 0 << none;
    // "ipx=" and "portal=" only begin like the known keys, so they are skipped like any other
    // line.
    QTest::newRow("other keys ignored")
        << QByteArray("[server]\r\nhost=abc\r\n# port=1\r\nipx=1\r\nip=1.2.3.4\r\nportal=77\r\n") << "1.2.3.4" << 0
        << none;

    // A value of fewer than two bytes is ignored as if the line were not there, so an earlier
    // value stands. The length is taken before trimming: "ip=a" is dropped, while "ip= a" has two
    // bytes and gives "a".
    QTest::newRow("ip one byte ignored") << QByteArray("ip=a\r\n") << "" << 0 << none;
    QTest::newRow("ip one byte keeps earlier") << QByteArray("ip=1.2.3.4\r\nip=a\r\n") << "1.2.3.4" << 0 << none;
    QTest::newRow("ip two bytes") << QByteArray("ip=ab\r\n") << "ab" << 0 << none;
    QTest::newRow("ip blank and byte") << QByteArray("ip= a\r\n") << "a" << 0 << none;
    QTest::newRow("ip empty ignored") << QByteArray("ip=\r\nip=\r\n") << "" << 0 << none;
    QTest::newRow("port one digit ignored") << QByteArray("port=8\r\n") << "" << 0 << none;
    QTest::newRow("port one digit keeps earlier") << QByteArray("port=80\r\nport=9\r\n") << "" << 80 << none;
    // The length rule comes before the conversion, so even a single letter raises no error.
    QTest::newRow("port one letter ignored") << QByteArray("port=x\r\n") << "" << 0 << none;
    QTest::newRow("port two digits") << QByteArray("port=80\r\n") << "" << 80 << none;
    // The blank makes the value two bytes long, so this gives 8, where "port=8" is ignored.
    QTest::newRow("port blank and digit") << QByteArray("port= 8\r\n") << "" << 8 << none;
    QTest::newRow("port zero padded") << QByteArray("port=0080\r\n") << "" << 80 << none;

    QTest::newRow("last ip wins") << QByteArray("ip=1.1.1.1\r\nport=1000\r\nip=2.2.2.2\r\n") << "2.2.2.2" << 1000
                                  << none;
    QTest::newRow("last port wins") << QByteArray("port=1000\r\nport=2000\r\n") << "" << 2000 << none;
    // Two blanks pass the length rule and then trim to nothing, so this line empties the earlier
    // address, which "ip=" would not do.
    QTest::newRow("blanks-only ip empties") << QByteArray("ip=1.2.3.4\r\nip=  \r\n") << "" << 0 << none;
    QTest::newRow("tab and space ip empties") << QByteArray("ip=1.2.3.4\nip=\t \n") << "" << 0 << none;

    // Trimming takes the control bytes off both ends together with blanks and tabs, NUL included.
    // 0x7f lies above the blank, so it stays and also shields whatever stands before it.
    QTest::newRow("trim tab and control bytes")
        << Bytes("ip=\t\x01 1.2.3.4\x7f\x1f\x00 \r\nport=\x0b\t5600\x00\x1f\r\n") << QString::fromLatin1("1.2.3.4\x7f")
        << 5600 << none;
    QTest::newRow("inner blanks kept") << QByteArray("ip= my host \r\n") << "my host" << 0 << none;
    // A value runs to the end of its line, so the second key is just part of the address.
    QTest::newRow("one line holds both") << QByteArray("ip=1.2.3.4 port=5600\r\n") << "1.2.3.4 port=5600" << 0 << none;
    QTest::newRow("value holds equals") << QByteArray("ip==x=\r\n") << "=x=" << 0 << none;

    // The three bytes of the mark stand before the key, so the first line no longer starts with
    // "ip=" and is ignored; the next line is read as usual.
    QTest::newRow("BOM before ip") << QByteArray("\xEF\xBB\xBFip=1.2.3.4\r\nport=5600\r\n") << "" << 5600 << none;
    QTest::newRow("BOM before port") << QByteArray("\xEF\xBB\xBFport=5600\r\nip=1.2.3.4\r\n") << "1.2.3.4" << 0 << none;
    QTest::newRow("UTF-8 ip") << QByteArray("ip=h\xC3\xB4te\r\n") << QString::fromUtf8("h\xC3\xB4te") << 0 << none;
    // Malformed bytes raise no error. The expected text is whatever QString::fromUtf8 makes of the
    // same bytes.
    QTest::newRow("non-UTF-8 ip") << QByteArray("ip=\xFF\xFE\x80"
                                                "abc\xC3\r\nport=5600\r\n")
                                  << QString::fromUtf8("\xFF\xFE\x80"
                                                       "abc\xC3")
                                  << 5600 << none;
    // A NUL neither ends a line nor starts a new one, so the first "ip=" is not at a line start.
    // The second line's two NULs pass the length rule and trim to nothing.
    QTest::newRow("NUL bytes in a line") << Bytes("x\0ip=1\r\nip=\0\0\r\n") << "" << 0 << none;

    QTest::newRow("port wraps") << QByteArray("port=70000\r\n") << "" << 4464 << none;
    QTest::newRow("port -1") << QByteArray("port=-1\r\n") << "" << 65535 << none;
    QTest::newRow("port +80") << QByteArray("port=+80\r\n") << "" << 80 << none;

    QTest::newRow("port abc") << QByteArray("port=abc\r\n") << "" << 0 << Invalid("abc");
    // Two blanks pass the length rule but trim to an empty text, which is no integer. So this is
    // an error, although a one-byte value is silently ignored.
    QTest::newRow("port two blanks") << QByteArray("port=  \r\n") << "" << 0 << Invalid("");
    QTest::newRow("port blank and tab") << QByteArray("port= \t\r\n") << "" << 0 << Invalid("");
    QTest::newRow("port trimmed in error") << QByteArray("port= 12a \r\n") << "" << 0 << Invalid("12a");
    QTest::newRow("port inner blank") << QByteArray("port=56 00\r\n") << "" << 0 << Invalid("56 00");
    QTest::newRow("port hex") << QByteArray("port=0x10\r\n") << "" << 0 << Invalid("0x10");
    QTest::newRow("port too big") << QByteArray("port=2147483648\r\n") << "" << 0 << Invalid("2147483648");
    // Lines take effect one by one: the ip before the bad port is kept, and the lines after it are
    // not read.
    QTest::newRow("error keeps earlier ip, stops reading")
        << QByteArray("ip=1.2.3.4\r\nport=abc\r\nip=5.6.7.8\r\nport=80\r\n") << "1.2.3.4" << 0 << Invalid("abc");
    // The failed line leaves the port of the earlier line in place.
    QTest::newRow("error keeps earlier port")
        << QByteArray("port=80\r\nport=x1\r\nport=90\r\n") << "" << 80 << Invalid("x1");
    QTest::newRow("error keeps both") << QByteArray("ip=1.2.3.4\nport=80\nport=8o\n") << "1.2.3.4" << 80
                                      << Invalid("8o");
    QTest::newRow("non-UTF-8 port") << QByteArray("port=\xFF\xFE\r\n") << "" << 0
                                    << Invalid(QString::fromUtf8("\xFF\xFE"));

    // Longer than one read of the file: the lines and byte 26 are found all the same.
    QByteArray filler;
    // Each filler line has 15 bytes, so one filler is 45000 bytes and each of the two rows below
    // holds over 90000.
    for (int i = 0; i < 3000; ++i)
        filler.append("# filler line\r\n");
    // The ip line ends in a lone CR and the last line has no end at all, both far into the
    // content.
    QTest::newRow("long file") << filler + "ip=7.7.7.7\r" + filler + "\nport=7777"
                               << "7.7.7.7" << 7777 << none;
    QTest::newRow("long file, byte 26 late") << filler + "ip=7.7.7.7\r\n" + filler + "\x1a" + "port=7777\r\n"
                                             << "7.7.7.7" << 0 << none;
}

void tst_serverconfig::readFile()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, ip);
    QFETCH(int, port);
    QFETCH(QString, error);

    // The same rules straight from the bytes, without the file system.
    {
        // Starting values that no row expects show that both outputs are set even when the content
        // is empty or ends in an error.
        QString gotIp = QStringLiteral("junk");
        quint16 gotPort = 1234;
        try
        {
            ParseServerConfig(content, gotIp, gotPort);
            QVERIFY2(error.isEmpty(), "expected ConvertError");
        }
        catch (const ConvertError &e)
        {
            // A row without an expected error fails here too, as the exception's text then differs
            // from the empty string.
            QCOMPARE(e.text(), error);
        }
        QCOMPARE(gotIp, ip);
        QCOMPARE(int(gotPort), port);
    }

    WriteRaw(content);
    // Counted after WriteRaw has closed its own file, so only the read can change the number.
    const int descriptors = OpenDescriptors();
    QString gotIp = QStringLiteral("junk");
    quint16 gotPort = 1234;
    try
    {
        ReadServerConfig(gotIp, gotPort);
        QVERIFY2(error.isEmpty(), "expected ConvertError");
    }
    catch (const ConvertError &e)
    {
        QCOMPARE(e.text(), error);
    }
    QCOMPARE(gotIp, ip);
    QCOMPARE(int(gotPort), port);
    // Must hold after a normal return and after an exception alike.
    QCOMPARE(OpenDescriptors(), descriptors);
    QCOMPARE(ReadRaw(), content); // reading leaves the file as it was
}

void tst_serverconfig::readMissingFile()
{
    QString ip = QStringLiteral("junk");
    quint16 port = 1234;
    try
    {
        ReadServerConfig(ip, port);
        QFAIL("expected FileError");
    }
    catch (const FileError &e)
    {
        QCOMPARE(e.text(), FileErrorText("read", "No such file or directory"));
    }
    // The outputs are cleared before the file is opened or on the way out, so a caller who catches
    // the error does not keep old values.
    QCOMPARE(ip, QString());
    QCOMPARE(int(port), 0);
    // A failed read must not create the file.
    QVERIFY(!QFileInfo::exists(QString::fromLatin1(ServerConfigFileName)));
}

void tst_serverconfig::writeExactBytes_data()
{
    QTest::addColumn<QString>("ip");
    QTest::addColumn<int>("port");
    QTest::addColumn<QByteArray>("bytes");

    QTest::newRow("address") << "10.0.0.5" << 5600 << QByteArray("ip=10.0.0.5\r\nport=5600\r\n");
    QTest::newRow("empty and zero") << "" << 0 << QByteArray("ip=\r\nport=0\r\n");
    QTest::newRow("max port") << "host" << 65535 << QByteArray("ip=host\r\nport=65535\r\n");
    // Writing stores the address as it is; trimming belongs to reading.
    QTest::newRow("not trimmed") << " 10.0.0.5\t" << 80 << QByteArray("ip= 10.0.0.5\t\r\nport=80\r\n");
    QTest::newRow("UTF-8") << QString::fromUtf8("h\xC3\xB4te") << 7 << QByteArray("ip=h\xC3\xB4te\r\nport=7\r\n");
}

void tst_serverconfig::writeExactBytes()
{
    QFETCH(QString, ip);
    QFETCH(int, port);
    QFETCH(QByteArray, bytes);

    const int descriptors = OpenDescriptors();
    WriteServerConfig(ip, quint16(port));
    QCOMPARE(OpenDescriptors(), descriptors);
    // Comparing raw bytes pins the order of the lines and the CR LF ends on every platform.
    QCOMPARE(ReadRaw(), bytes);
    // Nothing is left beside the file.
    QCOMPARE(QDir().entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System),
             QStringList{QString::fromLatin1(ServerConfigFileName)});
}

void tst_serverconfig::writeReplacesLongerContent()
{
    // Longer than what follows, so any tail of the old content left behind would show in the
    // comparison.
    WriteRaw(QByteArray("ip=a.much.longer.host.name.example\r\nport=65535\r\n# and a comment that is long\r\n"));
    WriteServerConfig(QStringLiteral("10.0.0.5"), 5600);
    QCOMPARE(ReadRaw(), QByteArray("ip=10.0.0.5\r\nport=5600\r\n"));
    WriteServerConfig(QStringLiteral("1.2.3.4"), 80);
    QCOMPARE(ReadRaw(), QByteArray("ip=1.2.3.4\r\nport=80\r\n"));
}

// Writing and reading are not exact opposites: the reader's length and trimming rules change some
// values on the way back.
void tst_serverconfig::writeThenRead_data()
{
    QTest::addColumn<QString>("ip");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("readIp");
    QTest::addColumn<int>("readPort");

    QTest::newRow("address") << "10.0.0.5" << 5600 << "10.0.0.5" << 5600;
    QTest::newRow("two-digit port") << "10.0.0.5" << 80 << "10.0.0.5" << 80;
    // The file then holds "port=8", whose one-byte value is ignored. The result is 0 and not the
    // default port, because the file exists.
    QTest::newRow("single-digit port reads as 0") << "10.0.0.5" << 8 << "10.0.0.5" << 0;
    QTest::newRow("zero port") << "10.0.0.5" << 0 << "10.0.0.5" << 0;
    QTest::newRow("one-character ip reads as empty") << "a" << 5600 << "" << 5600;
    QTest::newRow("padded ip reads trimmed") << " x.y " << 5600 << "x.y" << 5600;
    QTest::newRow("empty ip") << "" << 5600 << "" << 5600;
    QTest::newRow("UTF-8 ip") << QString::fromUtf8("h\xC3\xB4te") << 5600 << QString::fromUtf8("h\xC3\xB4te") << 5600;
}

void tst_serverconfig::writeThenRead()
{
    QFETCH(QString, ip);
    QFETCH(int, port);
    QFETCH(QString, readIp);
    QFETCH(int, readPort);

    WriteServerConfig(ip, quint16(port));
    QString gotIp;
    // No row expects 1, so a port that was never set cannot pass for a 0.
    quint16 gotPort = 1;
    LoadServerSettings(gotIp, gotPort);
    QCOMPARE(gotIp, readIp);
    QCOMPARE(int(gotPort), readPort);
}

void tst_serverconfig::writeOverDirectoryFails()
{
    QVERIFY(QDir().mkdir(QString::fromLatin1(ServerConfigFileName)));
    // With a file inside, the directory can be neither removed as empty nor replaced by a rename.
    // The temporary QFile closes the new file at the end of the statement.
    QVERIFY(QFile(QStringLiteral("server.txt/inside")).open(QIODevice::WriteOnly));
    const int descriptors = OpenDescriptors();
    try
    {
        WriteServerConfig(QStringLiteral("10.0.0.5"), 5600);
        QFAIL("expected FileError");
    }
    catch (const FileError &e)
    {
        // Only the fixed front part is compared, and some reason must follow it; its wording is
        // left open.
        const QString named = FileErrorText("write", "");
        QVERIFY2(e.text().startsWith(named) && e.text().size() > named.size(), qPrintable(e.text()));
    }
    QCOMPARE(OpenDescriptors(), descriptors);
    QVERIFY(QFileInfo(QString::fromLatin1(ServerConfigFileName)).isDir());
    QVERIFY(QFileInfo::exists(QStringLiteral("server.txt/inside")));
    QCOMPARE(QDir().entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System),
             QStringList{QString::fromLatin1(ServerConfigFileName)});
}

void tst_serverconfig::writeIntoReadOnlyDirectoryFails()
{
#ifdef Q_OS_WIN
    QSKIP("a folder's read-only attribute does not keep new files out on Windows");
#endif
    if (RunningAsRoot())
        QSKIP("root writes into a read-only directory");
    const QByteArray old("ip=1.2.3.4\r\nport=4321\r\n");
    WriteRaw(old);
    // The file itself stays writable; only the directory refuses new entries. So the error shows
    // that a write needs to create something beside the file, and the old content must survive.
    QVERIFY(QFile::setPermissions(m_dir->path(), QFile::ReadOwner | QFile::ExeOwner));
    try
    {
        WriteServerConfig(QStringLiteral("10.0.0.5"), 5600);
        QFAIL("expected FileError");
    }
    catch (const FileError &e)
    {
        QCOMPARE(e.text(), FileErrorText("write", "Permission denied"));
    }
    QCOMPARE(ReadRaw(), old);
    QCOMPARE(QDir().entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System),
             QStringList{QString::fromLatin1(ServerConfigFileName)});
}

void tst_serverconfig::failuresNameTheFileInEnglish_data()
{
    QTest::addColumn<bool>("write");
    // What server.txt is: a link to itself, a link that runs through a file,
    // or a file without write permission.
    QTest::addColumn<QString>("setup");
    QTest::addColumn<bool>("german");
    QTest::addColumn<QString>("reason");

#ifdef Q_OS_UNIX
    for (const bool german : {false, true})
    {
        const char *locale = german ? "German locale" : "C locale";
        // addRow formats the row's name like printf, which gives each locale a row of its own.
        QTest::addRow("read, link loop, %s", locale)
            << false << "loop" << german << "Too many levels of symbolic links";
        QTest::addRow("write, link through a file, %s", locale)
            << true << "through file" << german << "Not a directory";
        QTest::addRow("write, read-only file, %s", locale) << true << "read-only" << german << "Permission denied";
    }
#else
    // No symbolic links from QFile::link (it makes .lnk shortcuts), and the
    // German texts are glibc's.
    QTest::addRow("write, read-only file, desktop's language") << true << "read-only" << false << "Permission denied";
#endif
}

// Real failures that root meets too (but for the read-only file), under the
// C locale and under German, whose C library texts differ.
void tst_serverconfig::failuresNameTheFileInEnglish()
{
    QFETCH(bool, write);
    QFETCH(QString, setup);
    QFETCH(bool, german);
    QFETCH(QString, reason);

    const QString name = QString::fromLatin1(ServerConfigFileName);
    if (setup == QLatin1String("loop"))
    {
        // The link's target is its own name, so opening it goes round until the system gives up.
        QVERIFY(QFile::link(name, name));
    }
    else if (setup == QLatin1String("through file"))
    {
        // The file is moved to "plain", and the link then points to "plain/server.txt", a path
        // that treats a plain file as a directory.
        WriteRaw("not a directory");
        QVERIFY(QFile::rename(name, QStringLiteral("plain")));
        QVERIFY(QFile::link(QStringLiteral("plain/server.txt"), name));
    }
    else
    {
        if (RunningAsRoot())
            QSKIP("root writes a read-only file");
        WriteRaw("ip=1.2.3.4\r\nport=4321\r\n");
        // The directory stays writable, so merely swapping in a new file would succeed. The test
        // demands that the old file's missing write permission is respected.
        QVERIFY(QFile::setPermissions(name, QFileDevice::ReadOwner));
    }
    // Optional, so the German texts are switched on only for the rows that ask for them and only
    // after the setup is done. If a check returns early, the destructor still ends them.
    std::optional<GermanMessages> messages;
    if (german)
        QVERIFY2(messages.emplace().isActive(), qPrintable(messages->why()));

    try
    {
        QString ip;
        quint16 port = 0;
        if (write)
            WriteServerConfig(QStringLiteral("10.0.0.5"), 5600);
        else
            ReadServerConfig(ip, port);
        QFAIL("expected FileError");
    }
    catch (const FileError &e)
    {
        QCOMPARE(e.text(), FileErrorText(write ? "write" : "read", qPrintable(reason)));
    }
    messages.reset();
    // Only this setup has old content that must be unchanged; the two link setups have no file to
    // read.
    if (setup == QLatin1String("read-only"))
        QCOMPARE(ReadRaw(), QByteArray("ip=1.2.3.4\r\nport=4321\r\n"));
}

void tst_serverconfig::writeOnFullDiskKeepsOldFile_data()
{
    // An empty array stands for no file at all, not for an empty one.
    QTest::addColumn<QByteArray>("old");
    QTest::addColumn<bool>("german");

    for (const bool german : {false, true})
    {
        const char *locale = german ? "German locale" : "C locale";
        QTest::addRow("old file, %s", locale) << QByteArray("ip=1.2.3.4\r\nport=4321\r\n") << german;
        QTest::addRow("no file, %s", locale) << QByteArray() << german;
    }
}

// A disk that takes the new file's name but none of its bytes: the write fails
// when its buffer is flushed, and the old file (or none) stays as it was.
void tst_serverconfig::writeOnFullDiskKeepsOldFile()
{
    QFETCH(QByteArray, old);
    QFETCH(bool, german);

    FullDisk disk;
    // A reason given at this point means that the machine cannot provide such a disk, so the test
    // is skipped and does not fail.
    if (!disk.why().isEmpty())
        QSKIP(qPrintable(disk.why()));
    const QString name = QString::fromLatin1(ServerConfigFileName);
    // The old file has to be written before the disk is filled, as there would be no room for it
    // afterwards.
    if (!old.isEmpty())
        WriteRaw(old);
    QVERIFY2(disk.fill(), qPrintable(disk.why()));
    // Listed once the disk is full and just before the write, so any difference later comes from
    // the write.
    const QStringList before = Entries();
    std::optional<GermanMessages> messages;
    if (german)
        QVERIFY2(messages.emplace().isActive(), qPrintable(messages->why()));

    const int descriptors = OpenDescriptors();
    try
    {
        WriteServerConfig(QStringLiteral("10.0.0.5"), 5600);
        QFAIL("expected FileError");
    }
    catch (const FileError &e)
    {
        QCOMPARE(e.text(), FileErrorText("write", "No space left on device"));
    }
    messages.reset();
    QCOMPARE(OpenDescriptors(), descriptors);
    // The file must exist afterwards exactly when it did before: a failed first write must not
    // leave an empty file.
    QCOMPARE(QFileInfo::exists(name), !old.isEmpty());
    if (!old.isEmpty())
        QCOMPARE(ReadRaw(), old);
    // Nothing is left beside it either.
    QCOMPARE(Entries(), before);

    // With room again, the same write goes through.
    disk.release();
    // Shows that the failure came from the lack of room and that the failed attempt left nothing
    // in the way of the next one.
    WriteServerConfig(QStringLiteral("10.0.0.5"), 5600);
    QCOMPARE(ReadRaw(), QByteArray("ip=10.0.0.5\r\nport=5600\r\n"));
    QCOMPARE(Entries(), QStringList{name});
}

void tst_serverconfig::writeGivesTheModeOfAPlainCreate_data()
{
    QTest::addColumn<int>("mask");
    QTest::addColumn<int>("oldMode"); // -1: no file before
    QTest::addColumn<int>("mode");

    // A new file gets what the process's umask leaves of 0666; a file that
    // was there keeps its own mode, as when it is emptied and written.
    QTest::newRow("new, umask 022") << 022 << -1 << 0644;
    // 0666 without the bits of 077 is 0600; in the next row, without those of 002, it is 0664.
    QTest::newRow("new, umask 077") << 077 << -1 << 0600;
    QTest::newRow("new, umask 002") << 002 << -1 << 0664;
    // A newly created file would get 0600 under this umask, so the read bit for others shows that
    // the mode came from the old file. In the next row a new file would get 0644, not 0660.
    QTest::newRow("old 0604, umask 077") << 077 << 0604 << 0604;
    QTest::newRow("old 0660, umask 022") << 022 << 0660 << 0660;
}

void tst_serverconfig::writeGivesTheModeOfAPlainCreate()
{
    QFETCH(int, mask);
    QFETCH(int, oldMode);
    QFETCH(int, mode);
#ifndef Q_OS_UNIX
    QSKIP("Windows files have no POSIX mode and no umask");
#else

    const QString name = QString::fromLatin1(ServerConfigFileName);
    if (oldMode >= 0)
    {
        WriteRaw("ip=1.2.3.4\r\nport=4321\r\n");
        // chmod sets the mode exactly, whatever the umask, which the open in WriteRaw does not.
        QCOMPARE(::chmod(ServerConfigFileName, mode_t(oldMode)), 0);
    }
    // The umask belongs to the whole process. It is put back on both ways out before a check can
    // return, or later tests would create files under it.
    const mode_t previous = ::umask(mode_t(mask));
    try
    {
        WriteServerConfig(QStringLiteral("10.0.0.5"), 5600);
    }
    catch (const FileError &e)
    {
        ::umask(previous);
        QFAIL(qPrintable(e.text()));
    }
    ::umask(previous);
    // Compared as octal text, so that a failure prints the modes in their usual form.
    QCOMPARE(QString::number(FileMode(name), 8), QString::number(mode, 8));
    QCOMPARE(ReadRaw(), QByteArray("ip=10.0.0.5\r\nport=5600\r\n"));
#endif
}

void tst_serverconfig::writeThroughSymbolicLink_data()
{
    QTest::addColumn<bool>("targetExists");

    QTest::newRow("link to a file elsewhere") << true;
    QTest::newRow("link to no file yet") << false;
}

// A server.txt that links to a file elsewhere stays a link: the file it names
// gets the new bytes and keeps its mode, as a plain write through the link does.
void tst_serverconfig::writeThroughSymbolicLink()
{
    QFETCH(bool, targetExists);
#ifndef Q_OS_UNIX
    QSKIP("QFile::link makes a .lnk shortcut on Windows, a file of its own that no write goes through");
#else

    const QString name = QString::fromLatin1(ServerConfigFileName);
    const QString target = QStringLiteral("shared/quillet.txt");
    QVERIFY(QDir().mkdir(QStringLiteral("shared")));
    if (targetExists)
    {
        QFile file(target);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(file.write("ip=1.2.3.4\r\nport=4321\r\n") > 0);
        file.close();
        // A mode unlike the 0644 a new file gets under the common umask 022, so a replaced target
        // would be noticed.
        QCOMPARE(::chmod(QFile::encodeName(target).constData(), 0640), 0);
    }
    // The link is made even if its target does not exist yet; the write then has to create the
    // file under the target's name.
    QVERIFY(QFile::link(target, name));

    WriteServerConfig(QStringLiteral("10.0.0.5"), 5600);
    QVERIFY(QFileInfo(name).isSymLink());
    // symLinkTarget returns an absolute path, so the relative target is made absolute before
    // comparing.
    QCOMPARE(QFile::symLinkTarget(name), QFileInfo(target).absoluteFilePath());
    QCOMPARE(ReadRaw(), QByteArray("ip=10.0.0.5\r\nport=5600\r\n"));
    // Without an earlier target the mode depends on the umask of the test run, so it is not
    // checked.
    if (targetExists)
        QCOMPARE(QString::number(FileMode(target), 8), QStringLiteral("640"));
    // A temporary file left beside the target, and not beside the link, would show here.
    QCOMPARE(QDir(QStringLiteral("shared")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList{QStringLiteral("quillet.txt")});
#endif
}

void tst_serverconfig::loadWithoutFile()
{
    QString ip = QStringLiteral("junk");
    quint16 port = 1234;
    // Loading treats a missing file as a normal start and gives the default port, where
    // ReadServerConfig throws a FileError.
    LoadServerSettings(ip, port);
    QCOMPARE(ip, QString());
    QCOMPARE(int(port), int(DefaultServerPort));
    // Pins the number itself, so a changed constant does not slip through the line above.
    QCOMPARE(int(port), 5600);
    QVERIFY(!QFileInfo::exists(QString::fromLatin1(ServerConfigFileName)));
}

void tst_serverconfig::loadWithDirectoryOfThatName()
{
    QVERIFY(QDir().mkdir(QString::fromLatin1(ServerConfigFileName)));
    QString ip = QStringLiteral("junk");
    quint16 port = 1234;
    // A directory of that name counts as no file: the defaults apply and there is no error.
    LoadServerSettings(ip, port);
    QCOMPARE(ip, QString());
    QCOMPARE(int(port), 5600);
    QVERIFY(QFileInfo(QString::fromLatin1(ServerConfigFileName)).isDir());
}

void tst_serverconfig::loadFromFile()
{
    WriteRaw("port=80\nip=192.168.1.10\n");
    QString ip;
    quint16 port = 0;
    LoadServerSettings(ip, port);
    QCOMPARE(ip, QStringLiteral("192.168.1.10"));
    QCOMPARE(int(port), 80);

    WriteRaw("ip=192.168.1.10\r\nport=abc\r\n");
    // Bad content is passed on as an error, not covered up with the defaults.
    QVERIFY_THROWS_EXCEPTION(ConvertError, LoadServerSettings(ip, port));
    QCOMPARE(ip, QStringLiteral("192.168.1.10"));
    // The call before left 80 here, so the 0 shows that the outputs are cleared before the file is
    // parsed.
    QCOMPARE(int(port), 0);
}

void tst_serverconfig::loadEmptyFile()
{
    WriteRaw(QByteArray());
    QString ip = QStringLiteral("junk");
    quint16 port = 1234;
    LoadServerSettings(ip, port);
    QCOMPARE(ip, QString());
    // An empty file is still a file, so the default of 5600 does not apply and the port is 0.
    QCOMPARE(int(port), 0);
}

void tst_serverconfig::loadUnreadableFile()
{
#ifdef Q_OS_WIN
    QSKIP("a Windows file is made unreadable by its access list, which QFile::setPermissions leaves alone");
#endif
    if (RunningAsRoot())
        QSKIP("root reads a file without read permission");
    WriteRaw("ip=1.2.3.4\r\nport=5600\r\n");
    // Takes away every permission. The file exists but cannot be opened, which loading must report
    // and not mistake for a missing file.
    QVERIFY(QFile::setPermissions(QString::fromLatin1(ServerConfigFileName), QFileDevice::Permissions()));
    const int descriptors = OpenDescriptors();
    QString ip = QStringLiteral("junk");
    quint16 port = 1234;
    try
    {
        LoadServerSettings(ip, port);
        QFAIL("expected FileError");
    }
    catch (const FileError &e)
    {
        QCOMPARE(e.text(), FileErrorText("read", "Permission denied"));
    }
    QCOMPARE(OpenDescriptors(), descriptors);
    QCOMPARE(ip, QString());
    // 0 and not 5600: the default port is not used when reading fails.
    QCOMPARE(int(port), 0);
}

// Supplies main() for the test program. The moc output is included after it because Q_OBJECT is
// used in a .cpp file, and the generated code needs the class definition above.
QTEST_MAIN(tst_serverconfig)
#include "tst_serverconfig.moc"
