// A plain toolkit window, for comparing what the viewer does with what the toolkit alone does
// under the same window manager. Writes "state x y w h" (its frameGeometry()) to the file given
// as argument whenever that changes; state is normal, maximised or minimised.
#include <QApplication>
#include <QFile>
#include <QTimer>
#include <QWidget>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    if (argc < 2)
        return 2;
    QFile out(QString::fromLocal8Bit(argv[1]));
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return 1;
    QWidget w;
    w.setWindowTitle(QStringLiteral("Plain"));
    w.move(100, 80);
    w.resize(640, 480);
    w.show();
    QByteArray last;
    // The toolkit learns a new frame without an event of its own: look at it often.
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        const QRect f = w.frameGeometry();
        const Qt::WindowStates s = w.windowState();
        const char* state = s & Qt::WindowMinimized ? "minimised" : s & Qt::WindowMaximized ? "maximised" : "normal";
        const QByteArray line = QByteArray(state) + ' ' + QByteArray::number(f.x()) + ' ' + QByteArray::number(f.y()) + ' ' +
                                QByteArray::number(f.width()) + ' ' + QByteArray::number(f.height()) + '\n';
        if (line != last) {
            out.write(line);
            out.flush();
            last = line;
        }
    });
    poll.start(50);
    return app.exec();
}
