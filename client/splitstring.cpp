// SplitString on its own, without the window, so tools can link it alone.
#include "client.h"
#include "protocol.h"

void SplitString(const QByteArray &text, QList<QByteArray> &out, char delimiter)
{
    // The roster of a "list" is cut by the same rule (ParseServerCommand).
    out = SplitAtDelimiter(text, delimiter);
}
