// Loads each named icon from the hicolor icon theme, the way both programs set
// their window icon, and checks that it draws at 48x48. Exit 0 when every one
// does. Usage: iconcheck ICON_NAME...
// As on a desktop, the theme is looked up in the icons/ folder of each entry of
// $XDG_DATA_DIRS; the offscreen platform would not look there by itself.
#include <QDir>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>

#include <cstdio>

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    QStringList paths;
    for (const QString &dir : qEnvironmentVariable("XDG_DATA_DIRS").split(QLatin1Char(':'), Qt::SkipEmptyParts))
        paths.append(QDir(dir).filePath(QStringLiteral("icons")));
    QIcon::setThemeSearchPaths(paths);
    QIcon::setThemeName(QStringLiteral("hicolor"));
    int failures = 0;
    for (const QString &name : app.arguments().mid(1))
    {
        const QImage image = QIcon::fromTheme(name).pixmap(QSize(48, 48)).toImage();
        int drawn = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                drawn += qAlpha(image.pixel(x, y)) > 0;
        if (drawn == 0)
        {
            std::fprintf(stderr, "icon %s does not load\n", qPrintable(name));
            ++failures;
        }
        else
            std::printf("icon %s: %dx%d, %d pixels drawn\n", qPrintable(name), image.width(), image.height(), drawn);
    }
    return failures ? 1 : 0;
}
