// SplitString: the first byte is the delimiter, the rest the text. Joining the
// elements with the delimiter gives the text back, minus one trailing
// delimiter; no element holds the delimiter; the output list starts afresh.
#include "splitstring.h"
#include "fuzzcheck.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const char delimiter = char(data[0]);
    const QByteArray text(reinterpret_cast<const char *>(data) + 1, qsizetype(size - 1));

    QList<QByteArray> out{QByteArrayLiteral("left over")};
    SplitString(text, out, delimiter);

    const QByteArray expected = text.endsWith(delimiter) ? text.chopped(1) : text;
    FUZZ_CHECK(out.join(delimiter) == expected);
    for (const QByteArray &element : out)
        FUZZ_CHECK(!element.contains(delimiter));
    // One element per delimiter, plus one for a text that does not end in one.
    const qsizetype delimiters = text.count(delimiter);
    FUZZ_CHECK(out.size() == delimiters + (text.isEmpty() || text.endsWith(delimiter) ? 0 : 1));
    return 0;
}
