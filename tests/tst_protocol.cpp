// The wire protocol's parsers and builders, and SplitString, over bytes: what
// each side makes of one read, and the commands each side sends.

#include "protocol.h"
#include "splitstring.h"

#include <QTest>

#include <type_traits>

namespace
{
// A kind as its keyword, so a failure says which command was taken.
template <class Kind> QByteArray Name(Kind kind)
{
    // Bye and Msg are named for either enum, so this helper compiles only for a kind that has
    // both.
    if (kind == Kind::Bye)
        return "bye";
    if (kind == Kind::Msg)
        return "msg";
    // The branch is discarded when the template is built for the server's kind, so Kind::List need
    // not exist there. With a plain if, the name would have to exist in both enums.
    if constexpr (std::is_same_v<Kind, ClientCommand::Kind>)
    {
        if (kind == Kind::List)
            return "list";
    }
    // Whatever matched nothing above ends up here, so a kind added to either enum would read as
    // "ignore" in failures until it gets a line of its own.
    return "ignore";
}

// Builds a byte array that may hold byte 0. The constructor that takes only a pointer stops at the
// first zero, so rows with one inside pass their length by hand. The count leaves out the
// literal's own terminator and has to change with the literal: "bye\0" is 4.
QByteArray Bytes(const char *text, qsizetype size)
{
    return QByteArray(text, size);
}
} // namespace

// The slots come in pairs: Qt Test calls the one ending in _data to fill a table, then runs its
// partner once for every row. The partner fetches columns by name and type, so a column renamed or
// retyped here must change in the matching QFETCH too.
class tst_protocol : public QObject
{
    Q_OBJECT

private slots:
    void keywords_data();
    void keywords();
    void msgParts_data();
    void msgParts();
    void roster_data();
    void roster();
    void gluedCommands_data();
    void gluedCommands();
    void msgCommand_data();
    void msgCommand();
    void listCommand_data();
    void listCommand();
    void splitString_data();
    void splitString();
};

// ---- which command a read is -------------------------------------------------

void tst_protocol::keywords_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QByteArray>("atServer"); // what ParseClientCommand sees
    QTest::addColumn<QByteArray>("atClient"); // what ParseServerCommand sees

    // "bye" counts only when it is the entire read. The rows that follow add a space, a second
    // keyword or a zero byte, and both sides then ignore it.
    QTest::newRow("bye") << QByteArray("bye") << QByteArray("bye") << QByteArray("bye");
    QTest::newRow("bye, trailing space") << QByteArray("bye ") << QByteArray("ignore") << QByteArray("ignore");
    QTest::newRow("bye, leading space") << QByteArray(" bye") << QByteArray("ignore") << QByteArray("ignore");
    QTest::newRow("Bye") << QByteArray("Bye") << QByteArray("ignore") << QByteArray("ignore");
    QTest::newRow("byebye") << QByteArray("byebye") << QByteArray("ignore") << QByteArray("ignore");
    // The comparison has to go by size: as a C string these four bytes would equal "bye".
    QTest::newRow("bye, byte 0") << Bytes("bye\0", 4) << QByteArray("ignore") << QByteArray("ignore");
    QTest::newRow("by") << QByteArray("by") << QByteArray("ignore") << QByteArray("ignore");
    QTest::newRow("empty read") << QByteArray() << QByteArray("ignore") << QByteArray("ignore");
    // A roster travels from server to client only, so the same bytes are "list" to the client and
    // nothing to the server.
    QTest::newRow("list alone") << QByteArray("list") << QByteArray("ignore") << QByteArray("list");
    // "list" and "msg" are matched as prefixes, unlike "bye": whatever follows the keyword, even a
    // letter, leaves the kind unchanged. Case still matters, as the LIST and Msg rows show.
    QTest::newRow("listing") << QByteArray("listing") << QByteArray("ignore") << QByteArray("list");
    QTest::newRow("LIST") << QByteArray("LIST 10.0.0.2") << QByteArray("ignore") << QByteArray("ignore");
    QTest::newRow("lis") << QByteArray("lis") << QByteArray("ignore") << QByteArray("ignore");
    QTest::newRow("msg alone") << QByteArray("msg") << QByteArray("msg") << QByteArray("msg");
    QTest::newRow("msgX") << QByteArray("msgX10.0.0.2 hi") << QByteArray("msg") << QByteArray("msg");
    QTest::newRow("Msg") << QByteArray("Msg 10.0.0.2 hi") << QByteArray("ignore") << QByteArray("ignore");
    QTest::newRow("ms") << QByteArray("ms") << QByteArray("ignore") << QByteArray("ignore");
    QTest::newRow("msg, leading space") << QByteArray(" msg 10.0.0.2 hi") << QByteArray("ignore")
                                        << QByteArray("ignore");
    // Two commands in one read are one command, by the first keyword.
    QTest::newRow("bye glued before msg")
        << QByteArray("byemsg 10.0.0.2 hi") << QByteArray("ignore") << QByteArray("ignore");
    // The order decides: "msg" in front takes the rest as its text, while "bye" in front fails as
    // it is no longer the entire read.
    QTest::newRow("msg glued before bye") << QByteArray("msg 10.0.0.2 hibye") << QByteArray("msg") << QByteArray("msg");
    QTest::newRow("list glued before msg")
        << QByteArray("list 10.0.0.2msg 10.0.0.3 hi") << QByteArray("ignore") << QByteArray("list");
    QTest::newRow("msg glued before list")
        << QByteArray("msg 10.0.0.2 hilist 10.0.0.3") << QByteArray("msg") << QByteArray("msg");
}

void tst_protocol::keywords()
{
    QFETCH(QByteArray, data);
    QFETCH(QByteArray, atServer);
    QFETCH(QByteArray, atClient);

    // The functions are named after who sent the bytes and the result types after who acts on
    // them: ParseClientCommand returns a ServerCommand, ParseServerCommand a ClientCommand.
    QCOMPARE(Name(ParseClientCommand(data).kind), atServer);
    QCOMPARE(Name(ParseServerCommand(data).kind), atClient);
    // The three predicates are held to the client's column, because that is the side that knows
    // all three keywords. They must change together with ParseServerCommand.
    QCOMPARE(IsByeCommand(data), atClient == "bye");
    QCOMPARE(IsListCommand(data), atClient == "list");
    QCOMPARE(IsMsgCommand(data), atClient == "msg");
}

// ---- the parts of a "msg" ----------------------------------------------------

// Every reader of a "msg" takes it apart alike: the server (target and body),
// the client (sender and text) and SplitMsgCommand.
void tst_protocol::msgParts_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QByteArray>("address");
    QTest::addColumn<QByteArray>("text");

    // Bytes 0 to 2 are the keyword, byte 3 is dropped, the address runs from byte 4 to the next
    // space, and what follows that space is the text.
    QTest::newRow("address and text") << QByteArray("msg 10.0.0.2 hi") << QByteArray("10.0.0.2") << QByteArray("hi");
    QTest::newRow("all") << QByteArray("msg all hi") << QByteArray("all") << QByteArray("hi");
    QTest::newRow("fourth byte dropped unseen")
        << QByteArray("msgX10.0.0.2 hi") << QByteArray("10.0.0.2") << QByteArray("hi");
    QTest::newRow("no space after the keyword")
        << QByteArray("msg10.0.0.2 hi") << QByteArray("0.0.0.2") << QByteArray("hi");
    // Only one space ends the address. The second one already belongs to the text, which therefore
    // starts with a blank.
    QTest::newRow("spaces in the text kept")
        << QByteArray("msg 10.0.0.2  a  b ") << QByteArray("10.0.0.2") << QByteArray(" a  b ");
    // Without a space after byte 4 there is nothing to end an address, so the remainder counts as
    // text. The next row differs by one trailing space and gives the opposite result: an address
    // and no text.
    QTest::newRow("no second space: empty address, the rest as text")
        << QByteArray("msg 10.0.0.2") << QByteArray() << QByteArray("10.0.0.2");
    QTest::newRow("address and a space, no text")
        << QByteArray("msg 10.0.0.2 ") << QByteArray("10.0.0.2") << QByteArray();
    QTest::newRow("empty address") << QByteArray("msg  hi") << QByteArray() << QByteArray("hi");
    // There is no fourth byte to drop here, so the parser must not step past the end of the read;
    // both parts come out empty.
    QTest::newRow("msg alone") << QByteArray("msg") << QByteArray() << QByteArray();
    QTest::newRow("msg and a space") << QByteArray("msg ") << QByteArray() << QByteArray();
    QTest::newRow("two commands glued: the second is text")
        << QByteArray("msg 10.0.0.2 onemsg 10.0.0.3 two") << QByteArray("10.0.0.2")
        << QByteArray("onemsg 10.0.0.3 two");
    QTest::newRow("line breaks in the text")
        << QByteArray("msg 10.0.0.2 a\r\nb\n") << QByteArray("10.0.0.2") << QByteArray("a\r\nb\n");
    QTest::newRow("line break in the address")
        << QByteArray("msg 10.0\r\n.0.2 hi") << QByteArray("10.0\r\n.0.2") << QByteArray("hi");
    QTest::newRow("invalid UTF-8 and byte 0 in the text")
        << Bytes("msg 10.0.0.2 \xff\0\xfe\xc3(\0", 19) << QByteArray("10.0.0.2") << Bytes("\xff\0\xfe\xc3(\0", 6);
    QTest::newRow("byte 0 and invalid UTF-8 in the address")
        << Bytes("msg 10\0.\xff x", 11) << Bytes("10\0.\xff", 5) << QByteArray("x");
    // The server reads the address eight bytes a step while eight remain:
    // the space at every place of a step, and in the bytes after the last.
    const QByteArray longAddress("255.255.255.255.1");
    // The address has 17 bytes, so the space that ends it moves from offset 0 to offset 17:
    // through two steps of eight and into a third. The text holds spaces too, so a step can
    // contain more than one, and the first must win. At size 0 they stand at offsets 0 and 5.
    for (int size = 0; size <= longAddress.size(); ++size)
        QTest::addRow("address of %d bytes", size) << "msg " + longAddress.left(size) + " text past eight"
                                                   << longAddress.left(size) << QByteArray("text past eight");
    // These bytes lie close to a space in value: \xa0 is a space with the top bit set and "!" is
    // one above it. Neither may end the address when several bytes are compared at once.
    QTest::newRow("bytes above 0x7f in the address")
        << QByteArray("msg \xa1\xc3\xa9\xff\x80\xa0\x7f!\xa1\xe2\x80\xa6 x")
        << QByteArray("\xa1\xc3\xa9\xff\x80\xa0\x7f!\xa1\xe2\x80\xa6") << QByteArray("x");
    QTest::newRow("CR alone in the first eight")
        << QByteArray("msg 10\r0.0.0.2 x") << QByteArray("10\r0.0.0.2") << QByteArray("x");
    // A tab is a control character but no line break, so targetHasLineBreak must stay false for
    // this row.
    QTest::newRow("tab in the first eight")
        << QByteArray("msg 10\t0.0.0.2 x") << QByteArray("10\t0.0.0.2") << QByteArray("x");
    // The CR is at offset 10, in the second step. The address is 16 bytes long, so the space comes
    // just after two full steps, with only two bytes left to read.
    QTest::newRow("CR in the second eight")
        << QByteArray("msg 10.0.0.2.3\r4.5.6 x") << QByteArray("10.0.0.2.3\r4.5.6") << QByteArray("x");
    // The search passes a line break before finding that no space follows. Since the address is
    // then empty, the flag is expected to be false: it speaks of the target, not of the bytes
    // looked at.
    QTest::newRow("line break and no space: empty address")
        << QByteArray("msg 10.0.0.2\n3") << QByteArray() << QByteArray("10.0.0.2\n3");
}

void tst_protocol::msgParts()
{
    QFETCH(QByteArray, data);
    QFETCH(QByteArray, address);
    QFETCH(QByteArray, text);

    // Both outputs start out filled, so a function that leaves one untouched when its part is
    // empty fails here.
    QByteArray splitAddress("left over");
    QByteArray splitText("left over");
    SplitMsgCommand(data, splitAddress, splitText);
    QCOMPARE(splitAddress, address);
    QCOMPARE(splitText, text);

    const ServerCommand atServer = ParseClientCommand(data);
    QCOMPARE(Name(atServer.kind), QByteArray("msg"));
    QCOMPARE(atServer.target.toByteArray(), address);
    QCOMPARE(atServer.body.toByteArray(), text);
    // The expected flag is worked out from the address alone. A break in the text, as in
    // "a\r\nb\n", must not set it.
    QCOMPARE(atServer.targetHasLineBreak, address.contains('\r') || address.contains('\n'));

    const ClientCommand atClient = ParseServerCommand(data);
    QCOMPARE(Name(atClient.kind), QByteArray("msg"));
    QCOMPARE(atClient.sender, address);
    QCOMPARE(atClient.text, text);

    // The server relays it with the sender's address in place of the target,
    // rewritten in its own buffer: a sender shorter, as long as, and longer than the target.
    for (const QByteArray sender : {QByteArray(), QByteArray("1.2.3.4"), QByteArray("10.0.0.9"),
                                    QByteArray("255.255.255.255"), QByteArray("a sender longer than any target")})
    {
        // The call below changes the buffer, so every sender starts again from the row's data.
        QByteArray relayed = data;
        // Copying a QByteArray only shares its bytes. Detaching first gives relayed its own buffer
        // before the body is located in it; otherwise the first write would move the bytes
        // somewhere else.
        relayed.detach();
        // The body is parsed from relayed itself and not from data, because it has to refer to the
        // buffer being rewritten.
        SetMsgSender(relayed, ParseClientCommand(relayed).body, sender);
        QCOMPARE(relayed, MsgCommand(sender, text));
    }
}

// ---- the rows of a "list" ----------------------------------------------------

void tst_protocol::roster_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QStringList>("rows");

    QTest::newRow("list alone") << QByteArray("list") << QStringList{};
    QTest::newRow("list and a space") << QByteArray("list ") << QStringList{};
    QTest::newRow("two addresses") << QByteArray("list 10.0.0.2 10.0.0.3") << QStringList{"10.0.0.2", "10.0.0.3"};
    // Two spaces enclose an empty element, which gives no row.
    QTest::newRow("two spaces between addresses")
        << QByteArray("list 10.0.0.2  10.0.0.3") << QStringList{"10.0.0.2", "10.0.0.3"};
    QTest::newRow("trailing space") << QByteArray("list 10.0.0.2 ") << QStringList{"10.0.0.2"};
    // Unlike "msg", the keyword here swallows no byte behind it: the row is "ing", not "ng".
    QTest::newRow("listing: one row") << QByteArray("listing") << QStringList{"ing"};
    // Duplicates are kept, so the number of rows follows what the server listed.
    QTest::newRow("the same address twice")
        << QByteArray("list 10.0.0.2 10.0.0.2") << QStringList{"10.0.0.2", "10.0.0.2"};
    // An element holding line breaks gives one row a line, and no empty row.
    QTest::newRow("CR LF in an element") << QByteArray("list 10.0.0.2\r\n10.0.0.3 10.0.0.4")
                                         << QStringList{"10.0.0.2", "10.0.0.3", "10.0.0.4"};
    QTest::newRow("LF and CR in an element")
        << QByteArray("list 10.0.0.2\n10.0.0.3\r10.0.0.4") << QStringList{"10.0.0.2", "10.0.0.3", "10.0.0.4"};
    QTest::newRow("empty lines give no row") << QByteArray("list \r\n10.0.0.2\r\n\r\n10.0.0.3 \n\r 10.0.0.4\r")
                                             << QStringList{"10.0.0.2", "10.0.0.3", "10.0.0.4"};
    QTest::newRow("only line breaks") << QByteArray("list \r\n \n\n \r") << QStringList{};
    // One command alone: a client cuts what follows a roster off first (gluedCommands).
    QTest::newRow("msg glued behind") << QByteArray("list 10.0.0.2msg 10.0.0.3 hi")
                                      << QStringList{"10.0.0.2msg", "10.0.0.3", "hi"};
    QTest::newRow("bye glued behind") << QByteArray("list 10.0.0.2bye") << QStringList{"10.0.0.2bye"};
    QTest::newRow("UTF-8") << QByteArray("list gr\xc3\xbc\xc3\x9f") << QStringList{QStringLiteral(u"gr\u00fc\u00df")};
    QTest::newRow("byte 0 kept in its row") << Bytes("list a\0b c", 10) << QStringList{QStringLiteral(u"a\0b"), "c"};
    // Each of the two invalid bytes becomes one replacement character, and the valid "!" after
    // them survives.
    QTest::newRow("invalid UTF-8 shown as replacement characters")
        << QByteArray("list \xff\xfe!") << QStringList{QStringLiteral(u"\uFFFD\uFFFD!")};
}

void tst_protocol::roster()
{
    QFETCH(QByteArray, data);
    QFETCH(QStringList, rows);

    const ClientCommand command = ParseServerCommand(data);
    QCOMPARE(Name(command.kind), QByteArray("list"));
    QCOMPARE(command.roster, rows);
}

// ---- commands that arrive in one read -------------------------------------------

void tst_protocol::gluedCommands_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QByteArrayList>("parts");

    // An empty read gives one empty part rather than no parts.
    QTest::newRow("empty read") << QByteArray() << QByteArrayList{QByteArray()};
    QTest::newRow("a roster alone") << QByteArray("list 10.0.0.2 10.0.0.3") << QByteArrayList{"list 10.0.0.2 10.0.0.3"};
    QTest::newRow("list alone") << QByteArray("list") << QByteArrayList{"list"};
    QTest::newRow("a message alone") << QByteArray("msg 10.0.0.2 hi") << QByteArrayList{"msg 10.0.0.2 hi"};
    QTest::newRow("bye alone") << QByteArray("bye") << QByteArrayList{"bye"};
    QTest::newRow("roster, then a message") << QByteArray("list 10.0.0.2 10.0.0.3msg 10.0.0.4 hi")
                                            << QByteArrayList{"list 10.0.0.2 10.0.0.3", "msg 10.0.0.4 hi"};
    QTest::newRow("roster, then bye") << QByteArray("list 10.0.0.2bye") << QByteArrayList{"list 10.0.0.2", "bye"};
    QTest::newRow("list with nothing after, then a message")
        << QByteArray("listmsg 10.0.0.4 hi") << QByteArrayList{"list", "msg 10.0.0.4 hi"};
    // A space is still part of the roster, so the cut falls right before the "m".
    QTest::newRow("trailing space stays with its roster")
        << QByteArray("list 10.0.0.2 msg 10.0.0.4 hi") << QByteArrayList{"list 10.0.0.2 ", "msg 10.0.0.4 hi"};
    QTest::newRow("roster, then roster") << QByteArray("list 10.0.0.2list 10.0.0.3 10.0.0.2")
                                         << QByteArrayList{"list 10.0.0.2", "list 10.0.0.3 10.0.0.2"};
    QTest::newRow("list, then list") << QByteArray("listlist") << QByteArrayList{"list", "list"};
    // Cutting goes on as long as the remainder starts with "list". Once "msg" comes first, the
    // rest stays in one piece, including the "list" and "bye" inside its text.
    QTest::newRow("three rosters, a message, bye in its text")
        << QByteArray("list 1.1.1.1list 2.2.2.2 1.1.1.1listmsg 1.1.1.1 hi list 3.3.3.3bye")
        << QByteArrayList{"list 1.1.1.1", "list 2.2.2.2 1.1.1.1", "list", "msg 1.1.1.1 hi list 3.3.3.3bye"};
    // A text may hold any byte, so nothing in it marks where it ends.
    QTest::newRow("two messages stay one")
        << QByteArray("msg 10.0.0.2 onemsg 10.0.0.3 two") << QByteArrayList{"msg 10.0.0.2 onemsg 10.0.0.3 two"};
    QTest::newRow("bye behind a message stays text")
        << QByteArray("msg 10.0.0.2 hibye") << QByteArrayList{"msg 10.0.0.2 hibye"};
    QTest::newRow("roster behind a message stays text")
        << QByteArray("msg 10.0.0.2 hilist 10.0.0.3") << QByteArrayList{"msg 10.0.0.2 hilist 10.0.0.3"};
    // Only a read that starts with "list" is cut. This one stays whole, and by the keyword rules
    // it is then ignored, as "bye" must stand alone.
    QTest::newRow("nothing is cut before a roster")
        << QByteArray("byelist 10.0.0.2") << QByteArrayList{"byelist 10.0.0.2"};
    QTest::newRow("LIST is no roster") << QByteArray("LIST 1msg 2 x") << QByteArrayList{"LIST 1msg 2 x"};
    QTest::newRow("listing: the rest is no roster") << QByteArray("listing") << QByteArrayList{"list", "ing"};
    // The part cut off starts with no keyword. Parsed without the cut, the same read would give
    // two rows (see roster_data); after it, the first part gives only 10.0.0.2.
    QTest::newRow("a line break ends a roster")
        << QByteArray("list 10.0.0.2\r\n10.0.0.3") << QByteArrayList{"list 10.0.0.2", "\r\n10.0.0.3"};
    QTest::newRow("byte 0 ends a roster") << Bytes("list 1.2\0x", 10) << QByteArrayList{"list 1.2", Bytes("\0x", 2)};
    QTest::newRow("invalid UTF-8 ends a roster")
        << QByteArray("list 1.2\xff 3") << QByteArrayList{"list 1.2", "\xff 3"};
}

void tst_protocol::gluedCommands()
{
    QFETCH(QByteArray, data);
    QFETCH(QByteArrayList, parts);

    const QByteArrayList split = SplitServerCommands(data);
    QCOMPARE(split, parts);
    // Joined again, the parts must give back the read exactly: no byte lost, repeated or moved.
    QCOMPARE(split.join(), data);
}

// ---- the commands sent ---------------------------------------------------------

void tst_protocol::msgCommand_data()
{
    QTest::addColumn<QByteArray>("address");
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("command");

    QTest::newRow("address and text") << QByteArray("10.0.0.2") << QByteArray("hi") << QByteArray("msg 10.0.0.2 hi");
    QTest::newRow("all") << QByteArray("all") << QByteArray("hi there") << QByteArray("msg all hi there");
    QTest::newRow("empty text") << QByteArray("10.0.0.2") << QByteArray() << QByteArray("msg 10.0.0.2 ");
    // Both separating spaces are written even around an empty address. That is what lets the
    // reader find the empty address again and not take "hi" for one.
    QTest::newRow("empty address") << QByteArray() << QByteArray("hi") << QByteArray("msg  hi");
    QTest::newRow("both empty") << QByteArray() << QByteArray() << QByteArray("msg  ");
    QTest::newRow("spaces and line breaks in the text")
        << QByteArray("10.0.0.2") << QByteArray(" a  b\r\n") << QByteArray("msg 10.0.0.2  a  b\r\n");
    QTest::newRow("byte 0 and invalid UTF-8 in the text")
        << QByteArray("10.0.0.2") << Bytes("\0\xff\xfe\0", 4) << Bytes("msg 10.0.0.2 \0\xff\xfe\0", 17);
    QTest::newRow("a whole read of text")
        << QByteArray("10.0.0.2") << QByteArray(262144 - 13, 'x') << "msg 10.0.0.2 " + QByteArray(262144 - 13, 'x');
}

void tst_protocol::msgCommand()
{
    QFETCH(QByteArray, address);
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, command);

    const QByteArray built = MsgCommand(address, text);
    QCOMPARE(built, command);

    // What one side builds, the other takes apart to the same parts.
    QByteArray parsedAddress;
    QByteArray parsedText;
    // The way back works because none of the addresses in the table holds a space. One that did
    // would be cut at its first space, with the rest landing in the text.
    SplitMsgCommand(built, parsedAddress, parsedText);
    QCOMPARE(parsedAddress, address);
    QCOMPARE(parsedText, text);
}

void tst_protocol::listCommand_data()
{
    QTest::addColumn<QByteArrayList>("addresses");
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<QStringList>("rows"); // what a client makes of it

    // With nobody to list, the command is the bare keyword, without a trailing space.
    QTest::newRow("nobody") << QByteArrayList{} << QByteArray("list") << QStringList{};
    QTest::newRow("one") << QByteArrayList{"10.0.0.2"} << QByteArray("list 10.0.0.2") << QStringList{"10.0.0.2"};
    QTest::newRow("three, in order") << QByteArrayList{"10.0.0.4", "10.0.0.2", "10.0.0.3"}
                                     << QByteArray("list 10.0.0.4 10.0.0.2 10.0.0.3")
                                     << QStringList{"10.0.0.4", "10.0.0.2", "10.0.0.3"};
    QTest::newRow("the same twice") << QByteArrayList{"10.0.0.2", "10.0.0.2"} << QByteArray("list 10.0.0.2 10.0.0.2")
                                    << QStringList{"10.0.0.2", "10.0.0.2"};
    // ListCommand writes the empty address as two spaces in a row and leaves it to the reader to
    // drop it, so the rows can be fewer than the addresses given.
    QTest::newRow("an empty address: no row")
        << QByteArrayList{"10.0.0.2", "", "10.0.0.3"} << QByteArray("list 10.0.0.2  10.0.0.3")
        << QStringList{"10.0.0.2", "10.0.0.3"};
}

void tst_protocol::listCommand()
{
    QFETCH(QByteArrayList, addresses);
    QFETCH(QByteArray, command);
    QFETCH(QStringList, rows);

    const QByteArray built = ListCommand(addresses);
    QCOMPARE(built, command);
    QCOMPARE(ParseServerCommand(built).roster, rows);
}

// ---- SplitString -----------------------------------------------------------

void tst_protocol::splitString_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<char>("delimiter");
    QTest::addColumn<QByteArrayList>("elements");

    // Empty text gives no elements, whereas a lone delimiter gives one empty element.
    QTest::newRow("empty text") << QByteArray() << ' ' << QByteArrayList{};
    QTest::newRow("no delimiter") << QByteArray("abc") << ' ' << QByteArrayList{"abc"};
    QTest::newRow("leading delimiter") << QByteArray(" a b") << ' ' << QByteArrayList{"", "a", "b"};
    QTest::newRow("two in a row") << QByteArray("a  b") << ' ' << QByteArrayList{"a", "", "b"};
    // A delimiter closes the element before it, and bytes after the last delimiter form one more
    // only if there are any. So "a b " gives two elements, and two delimiters alone give two empty
    // ones.
    QTest::newRow("trailing delimiter") << QByteArray("a b ") << ' ' << QByteArrayList{"a", "b"};
    QTest::newRow("delimiter alone") << QByteArray(" ") << ' ' << QByteArrayList{""};
    QTest::newRow("two delimiters alone") << QByteArray("  ") << ' ' << QByteArrayList{"", ""};
    QTest::newRow("other delimiter") << QByteArray("a b,c") << ',' << QByteArrayList{"a b", "c"};
    QTest::newRow("byte 0 as delimiter") << Bytes("a\0\0b", 4) << '\0' << QByteArrayList{"a", "", "b"};
    QTest::newRow("byte 0 and invalid UTF-8 kept")
        << Bytes("\xff\0 b", 4) << ' ' << QByteArrayList{Bytes("\xff\0", 2), "b"};
}

void tst_protocol::splitString()
{
    QFETCH(QByteArray, text);
    QFETCH(char, delimiter);
    QFETCH(QByteArrayList, elements);

    // The list starts with an element in it to show that SplitString replaces the contents rather
    // than appending, even when the text is empty.
    QList<QByteArray> out{"left over"};
    SplitString(text, out, delimiter);
    QCOMPARE(out, elements);
}

// These tests only call functions on byte arrays and need no event loop, so no application object
// is created.
QTEST_APPLESS_MAIN(tst_protocol)
#include "tst_protocol.moc"
