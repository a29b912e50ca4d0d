// Draws an SVG icon into a square PNG of the given size, with Qt's SVG image
// plugin (libqt6svg6), for desktops that look for bitmap icons at a fixed size.
// Usage: svgtopng INPUT.svg OUTPUT.png SIZE. Exit 0 when the PNG is written.
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>

#include <cstdio>

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    const QStringList args = app.arguments();
    bool sizeOk = false;
    const int size = args.size() == 4 ? args.at(3).toInt(&sizeOk) : 0;
    if (!sizeOk || size <= 0)
    {
        std::fprintf(stderr, "usage: svgtopng INPUT.svg OUTPUT.png SIZE\n");
        return 2;
    }
    QImageReader reader(args.at(1), "svg");
    reader.setScaledSize(QSize(size, size));
    QImage image = reader.read();
    if (image.isNull())
    {
        std::fprintf(stderr, "svgtopng: %s: %s (is libqt6svg6 installed?)\n", qPrintable(args.at(1)),
                     qPrintable(reader.errorString()));
        return 1;
    }
    image = image.convertToFormat(QImage::Format_ARGB32);
    if (!image.save(args.at(2), "png"))
    {
        std::fprintf(stderr, "svgtopng: cannot write %s\n", qPrintable(args.at(2)));
        return 1;
    }
    return 0;
}
